/* First generation: the user-library services the kernel answers for the
   guest's user library. Character classes, matching and finding with
   regular-expression characters taken literally, a day name and the locale
   record from the locale properties, the language. The thread ends itself
   with a panic from an out-of-range day index (USER 184) when every step saw
   what it expected, else with one from an out-of-range am/pm index (USER 69). */
#include "tk_svc.h"

struct des8 {
    unsigned info; /* kind 0: the length in the low 24 bits, the text follows */
    char text[12];
};

struct buf16 {
    unsigned info; /* kind 3: length, then the maximum length, then the text */
    unsigned max;
    unsigned short text[16];
};

static const struct des8 hello = {5, "hello"};
static const struct des8 h_star_o = {3, "h*o"};
static const struct des8 h_dot_o = {3, "h.o"};
static const struct des8 paren_x = {3, "(x)"};
static const struct des8 upper = {3, "ABC"};
static const char needles[] = "lo.(x)L";

static struct buf16 day;
static unsigned locale_record[52];

/* Eight bytes of data, so the zeroed data starts right after it. */
static int all_ok[2] = {1, 1};

static void expect(int ok) {
    if (!ok)
        all_ok[0] = 0;
}

int main(void) {
    expect(svc_uchar_get_category('A') == 0);
    expect(svc_uchar_get_category('a') == 1);
    expect(svc_uchar_get_category('7') == 64);
    expect(svc_uchar_get_category(' ') == 112);
    expect(svc_uchar_get_category('.') == 80);
    expect(svc_uchar_get_category(7) == 128);
    expect(svc_uchar_fold('a') == 'A');

    expect((int)svc_des8_match(&hello, &h_star_o, 0) == 0);
    expect((int)svc_des8_match(&hello, &h_dot_o, 0) == -1);
    expect((int)svc_des8_match(&h_dot_o, &h_dot_o, 0) == 0);
    expect((int)svc_des8_match(&paren_x, &paren_x, 0) == 0);
    expect((int)svc_desc8_find(&hello, needles, 2, 0) == 3);
    expect((int)svc_desc8_find(&hello, needles + 2, 1, 0) == -1);
    expect((int)svc_desc8_find(&h_dot_o, needles + 2, 1, 0) == 1);
    expect((int)svc_desc8_find(&paren_x, needles + 3, 3, 0) == 0);
    expect((int)svc_desc8_find(&hello, needles + 6, 1, 1) == 2);
    expect((int)svc_desc8_find(&hello, needles, -1, 0) == -6);
    expect((int)svc_des8_locate_fold(&upper, 'b') == 1);
    expect((int)svc_des8_locate_fold(&h_dot_o, '.') == 1);

    day.info = 3u << 28;
    day.max = 16;
    svc_locale_day_name_zuv1(2, &day);
    expect((day.info & 0xFFFFFF) == 9 && day.text[0] == 'W' && day.text[8] == 'y');
    svc_locale_refresh(locale_record);
    expect(locale_record[1] == (unsigned)-14400 && locale_record[10] == '.');
    expect(svc_user_language() == 2);

    day.info = 3u << 28;
    if (all_ok[0])
        svc_locale_day_name_zuv1(7, &day);
    svc_locale_am_pm_zuv1(2, &day);
    return 0;
}
