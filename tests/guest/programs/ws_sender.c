/* Sends two messages to the window group named WindowGroupA11CE, found by
   name (it may not exist yet: the search is retried for a while): "hello",
   then "bye". It makes no group of its own. The process ends with a panic
   whose reason is 42 when both were sent, or 100 times the failing step plus
   the negated code. */
#include "ws_client.h"

#define MESSAGE_UID 0x10203040u
#define ATTEMPTS 200

static struct ws_session ws;

/* Previous id, offset, length, then the UTF-16 name. */
static const struct {
    unsigned previous, offset, length;
    unsigned short name[16];
} find = {0, 0, 16, u"WindowGroupA11CE"};

static const struct {
    unsigned info;
    char text[8];
} hello = {5, "hello"}, bye = {3, "bye"};

static int send_message(int id, const void *des, unsigned length) {
    const unsigned words[4] = {(unsigned)id, MESSAGE_UID, length, (unsigned)des};
    return ws_client_command(&ws, WS_OP_SEND_MESSAGE, words, sizeof(words), 0);
}

static int run(void) {
    int code = ws_connect(&ws);
    if (code != 0)
        return 100 + (-code % 100);
    int id = -1;
    for (int i = 0; i < ATTEMPTS && id <= 0; ++i) {
        id = ws_client_command(&ws, WS_OP_FIND_WINDOW_GROUP_ID, &find, sizeof(find), 0);
        if (id <= 0)
            ws_sleep(10000);
    }
    if (id <= 0)
        return 200 + (-id % 100);
    code = send_message(id, &hello, 5);
    if (code != 0)
        return 300 + (-code % 100);
    code = send_message(id, &bye, 3);
    if (code != 0)
        return 400 + (-code % 100);
    return 42;
}

int main(void) {
    ws_exit(run());
    return 0;
}
