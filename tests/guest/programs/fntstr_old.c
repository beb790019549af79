/* The font store library of the first generation: exports 51 and 52 are two
   of the CBitmapFont virtual functions, and its virtual table of the old
   compiler (two zero words, then the functions) holds them with another
   function between them; the 50 exports before them are stubs. */
static int calls[2] = {1, 1};

#define STUB(n) int kit_fntstr_old_stub_##n(void) { return n + calls[0]++; }
#define STUB10(n) STUB(n##0) STUB(n##1) STUB(n##2) STUB(n##3) STUB(n##4) STUB(n##5) STUB(n##6) STUB(n##7) \
    STUB(n##8) STUB(n##9)
STUB(1) STUB(2) STUB(3) STUB(4) STUB(5) STUB(6) STUB(7) STUB(8) STUB(9)
STUB10(1) STUB10(2) STUB10(3) STUB10(4) STUB(50)

int kit_bitmap_font_first(void) { return 51 + calls[1]++; }
int kit_bitmap_font_between(void) { return 60 + calls[1]++; }
int kit_bitmap_font_second(void) { return 52 + calls[1]++; }

typedef int (*kit_function)(void);
/* Constant data of the library follows the table. */
const struct {
    kit_function vtable[5];
    unsigned after;
} kit_bitmap_font_vtable_old __attribute__((aligned(4))) = {
    {0, 0, kit_bitmap_font_first, kit_bitmap_font_between, kit_bitmap_font_second}, 0x7E57DA7Au};

int main(void) { return 0; }
