/* The firmware palette library as phones carry it: export 3 returns the
   256-entry table (0x00BBGGRR), export 4 is a bare return. Entry i is
   (i * 0x030507) & 0xFFFFFF, which matches neither built-in table. */
#define E(i) ((((unsigned)(i)) * 0x030507u) & 0xFFFFFFu)
#define R4(i) E(i), E((i) + 1), E((i) + 2), E((i) + 3)
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)

static const unsigned palette_table[256] __attribute__((aligned(4))) = {
    R64(0), R64(64), R64(128), R64(192)};

/* The start-up code clears the data section: the library keeps some. */
static int asked[2] = {1, 1};

int kit_palette_count(void) { return 256 + asked[0]++; }

int kit_palette_default_index(void) { return 215; }

const unsigned *kit_palette_table(void) { return palette_table; }

void kit_palette_reserved(void) {}

int main(void) { return 0; }
