/* The font store library as phones carry it: export 97 lies 8 bytes before
   the CBitmapFont virtual table, whose first two words are recognisable
   here; the 96 exports before it are stubs. */
const unsigned kit_bitmap_font_vtable[4] __attribute__((aligned(4))) = {0, 0, 0xF0A7F0A7u, 0x0B17F0A7u};

/* The start-up code clears the data section: the library keeps some. */
static int calls[2] = {1, 1};

#define STUB(n) int kit_fntstr_stub_##n(void) { return n + calls[0]++; }
#define STUB10(n) STUB(n##0) STUB(n##1) STUB(n##2) STUB(n##3) STUB(n##4) STUB(n##5) STUB(n##6) STUB(n##7) \
    STUB(n##8) STUB(n##9)
STUB(1) STUB(2) STUB(3) STUB(4) STUB(5) STUB(6) STUB(7) STUB(8) STUB(9)
STUB10(1) STUB10(2) STUB10(3) STUB10(4) STUB10(5) STUB10(6) STUB10(7) STUB10(8)
STUB(90) STUB(91) STUB(92) STUB(93) STUB(94) STUB(95) STUB(96)

int main(void) { return 0; }
