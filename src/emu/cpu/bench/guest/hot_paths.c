/* The engines' benchmark program: CRC32 over a buffer, an insertion sort and a
   24 x 24 integer matrix product, HOT_PATHS_ROUNDS times; writes a checksum of
   every round and exits with its low byte. Built -O2 for ARM and for Thumb. */

#ifndef HOT_PATHS_ROUNDS
#define HOT_PATHS_ROUNDS 100
#endif

#define CRC_BYTES 1024
#define SORT_COUNT 96
#define MATRIX_SIZE 24

static unsigned char crc_data[CRC_BYTES];
static int sort_data[SORT_COUNT];
static int matrix_a[MATRIX_SIZE][MATRIX_SIZE];
static int matrix_b[MATRIX_SIZE][MATRIX_SIZE];
static int matrix_c[MATRIX_SIZE][MATRIX_SIZE];

/* Bitwise reflected CRC-32, low bit first, with no lookup table. */
static unsigned crc32(const unsigned char *p, unsigned n) {
    unsigned crc = 0xFFFFFFFFu;
    for (unsigned i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) {
            /* The negated low bit is a mask: 1 becomes 0xFFFFFFFF and applies the polynomial, 0
               leaves just the shift. */
            crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1u));
        }
    }
    return ~crc;
}

static void insertion_sort(int *a, unsigned n) {
    for (unsigned i = 1; i < n; i++) {
        const int v = a[i];
        unsigned j = i;
        /* Testing j first keeps a[j - 1] in bounds. With 5, 2, 4 the passes give 2, 5, 4 and then
           2, 4, 5. */
        while (j > 0 && a[j - 1] > v) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = v;
    }
}

static void matrix_product(void) {
    for (int i = 0; i < MATRIX_SIZE; i++) {
        for (int j = 0; j < MATRIX_SIZE; j++) {
            int sum = 0;
            for (int k = 0; k < MATRIX_SIZE; k++) {
                /* Entries lie in -2048..2047, so a sum is at most 24 * 2048 * 2048 = 100663296 and
                   cannot overflow an int. */
                sum += matrix_a[i][k] * matrix_b[k][j];
            }
            matrix_c[i][j] = sum;
        }
    }
}

static void guest_write(const void *data, unsigned length) {
    /* Linux EABI system call: number in r7 (4 is write), arguments from r0, where 1 is standard
       output. r0 is read-write because the result comes back in it, and the memory clobber makes
       the compiler store the buffer's contents before the svc. */
    register unsigned r0 __asm__("r0") = 1;
    register const void *r1 __asm__("r1") = data;
    register unsigned r2 __asm__("r2") = length;
    register unsigned r7 __asm__("r7") = 4;
    __asm__ volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
}

int main(void) {
    /* The fixed seed carries on through all rounds, so every engine computes the same data and
       must reach the same checksum. */
    unsigned seed = 12345u, check = 0;
    for (unsigned round = 0; round < HOT_PATHS_ROUNDS; round++) {
        for (unsigned i = 0; i < CRC_BYTES; i++) {
            seed = seed * 1103515245u + 12345u;
            crc_data[i] = (unsigned char)(seed >> 16);
        }
        for (unsigned i = 0; i < SORT_COUNT; i++) {
            seed = seed * 1664525u + 1013904223u;
            /* The top 24 bits, shifted to -8388608..8388607, so the sort sees both signs.
               Refilling each round matters, as the previous sort left the array ordered. */
            sort_data[i] = (int)(seed >> 8) - 0x800000;
        }
        for (int i = 0; i < MATRIX_SIZE; i++) {
            for (int j = 0; j < MATRIX_SIZE; j++) {
                seed = seed * 1664525u + 1013904223u;
                matrix_a[i][j] = (int)(seed >> 20) - 2048;
                matrix_b[j][i] = (int)((seed >> 4) & 0xFFF) - 2048;
            }
        }
        check = check * 31u + crc32(crc_data, CRC_BYTES);
        insertion_sort(sort_data, SORT_COUNT);
        /* After sorting these are the smallest value and the one at index 48, so a misplaced
           element there changes the checksum. */
        check = check * 31u + (unsigned)sort_data[0] + (unsigned)sort_data[SORT_COUNT / 2];
        matrix_product();
        /* Picks a different cell in each of 24 successive rounds; round 5 reads row 5, column 35 %
           24 = 11. */
        check = check * 31u + (unsigned)matrix_c[round % MATRIX_SIZE][(round * 7u) % MATRIX_SIZE];
    }
    guest_write(&check, sizeof(check));
    return (int)(check & 0xff);
}
