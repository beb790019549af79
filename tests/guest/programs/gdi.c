/* The graphics library as old phones carry it: export 164 looks up one
   entry of the 256-colour table (0x00BBGGRR), entry i being
   (i * 0x0B0D11) & 0xFFFFFF; the 163 exports before it are stubs. */
#define E(i) ((((unsigned)(i)) * 0x0B0D11u) & 0xFFFFFFu)
#define R4(i) E(i), E((i) + 1), E((i) + 2), E((i) + 3)
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)

const unsigned kit_gdi_table[256] __attribute__((aligned(4))) = {R64(0), R64(64), R64(128), R64(192)};

/* The start-up code clears the data section: the library keeps some. */
static int calls[2] = {1, 1};

#define STUB(n) int kit_gdi_stub_##n(void) { return n + calls[0]++; }
#define STUB10(n) STUB(n##0) STUB(n##1) STUB(n##2) STUB(n##3) STUB(n##4) STUB(n##5) STUB(n##6) STUB(n##7) \
    STUB(n##8) STUB(n##9)
STUB(1) STUB(2) STUB(3) STUB(4) STUB(5) STUB(6) STUB(7) STUB(8) STUB(9)
STUB10(1) STUB10(2) STUB10(3) STUB10(4) STUB10(5) STUB10(6) STUB10(7) STUB10(8) STUB10(9) STUB10(10)
STUB10(11) STUB10(12) STUB10(13) STUB10(14) STUB10(15)
STUB(160) STUB(161) STUB(162) STUB(163)

/* The instruction sequence the server's reader recognises. */
__attribute__((naked)) unsigned kit_gdi_palette_entry(int index) {
    __asm__ volatile("ldr r3, 1f\n"
                     "mov r0, r0, lsl #2\n"
                     "and r0, r0, #0x3FC\n"
                     "ldr r0, [r3, r0]\n"
                     "bx lr\n"
                     "1: .word kit_gdi_table\n");
}

int main(void) { return 0; }
