/* First generation: the kit device's execute-in-place euser.dll, as much of
   it as the kernel's thread entry routine calls. Ordinal 166 makes the
   thread's heap (the kit's programs use none), 1127 switches to it and 397
   ends a thread whose function returned. Beside them, what the core's
   first-generation patch libraries import (src/patch/support/
   euser_imports_first.txt): memory blocks, sessions and the leave; every
   other ordinal does nothing. Nothing here writes memory of its own: it
   runs straight from the ROM. */
#include "tk_svc.h"

/* The start-up code the kit links into every program names the zeroed data;
   the library's entry point is not that code, so this word stays unused. */
unsigned tk_boot_unused;

unsigned *tk_boot_word(void) {
    return &tk_boot_unused;
}

void tk_nothing(void) {
}

void *tk_no_heap(void) {
    return 0;
}

void tk_thread_done(int reason) {
    struct tk_exec_record record = {TK_CURRENT_THREAD, (unsigned)reason, 0, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_thread_kill_zuv1, &record, &status);
}

#define PENDING 0x80000001u
#define LOCAL_OBJECT 0xFFFF0000u
#define FUNCTION_CONNECT -1

/* Where the executor returns a new handle: the data of a kind 3 buffer. */
struct handle_buf {
    unsigned info;
    unsigned max;
    unsigned handle;
};

static int execute(unsigned function, unsigned word0, unsigned word1, unsigned word2, unsigned word3) {
    struct tk_exec_record record = {word0, word1, word2, word3};
    int status = (int)PENDING;
    const int result = tk_execute(function, &record, &status);
    return result ? result : status;
}

static const struct {
    unsigned info;
    unsigned short text[8];
} panic_category = {7, {'K', 'i', 't', 'U', 's', 'e', 'r'}};

/* A fault of the caller: its process ends in a panic with the reason. */
static void panic(int reason) {
    for (;;)
        execute(TK_EXEC_process_kill_zuv1_exit2, TK_CURRENT_PROCESS, (unsigned)reason, (unsigned)&panic_category, 0);
}

/* User::Leave(TInt): the kit keeps no trap frames; a leave ends the process
   with its error as the panic reason. */
void tk_leave(int error) { panic(error); }

/* User::Alloc(TInt): a local chunk of its own for each block, whose handle
   sits in the eight bytes before it. */
void *tk_alloc(int size) {
    if (size < 0 || size > 0x100000)
        return 0;
    struct handle_buf out = {3u << 28, 4, 0};
    const unsigned bytes = ((unsigned)size + 8 + 0xFFFu) & ~0xFFFu;
    /* The size, the maximum and "not code", in a constant buffer. */
    const struct {
        unsigned info;
        unsigned words[3];
    } sizes = {12, {bytes, bytes, 0}};
    if (execute(TK_EXEC_chunk_create_zuv1_local, (unsigned)&out, LOCAL_OBJECT, (unsigned)&sizes, 0) != 0)
        return 0;
    unsigned *block = (unsigned *)svc_chunk_base(out.handle);
    if (!block)
        return 0;
    block[0] = out.handle;
    return block + 2;
}

void tk_free(void *p) {
    if (p)
        execute(TK_EXEC_close_handle_zuv1, ((unsigned *)p)[-2], 0, 0, 0);
}

/* RSessionBase::SendReceive(TInt, TAny*) const: four argument words. */
int tk_send_receive(const unsigned *session, int function, const unsigned *arguments) {
    volatile int status = (int)PENDING;
    if ((int)svc_session_send_sync_zuv1(*session, function, arguments, &status) != 0)
        return -1000;
    while (status == (int)PENDING)
        svc_wait_for_any_request();
    return status;
}

/* RSessionBase::CreateSession(const TDesC16&, const TVersion&, TInt): the
   session, then the connect message with the version word. */
int tk_session_create(unsigned *session, const void *name, const unsigned char *version, int slots) {
    struct handle_buf out = {3u << 28, 4, 0};
    const int made = execute(TK_EXEC_session_create_zuv1, (unsigned)&out, (unsigned)name, (unsigned)slots, 0);
    if (made != 0)
        return made;
    *session = out.handle;
    const unsigned word = version[0] | (unsigned)version[1] << 8 | (unsigned)version[2] << 16 |
                          (unsigned)version[3] << 24;
    const unsigned connect[4] = {word, 0, 0, 0};
    return tk_send_receive(session, FUNCTION_CONNECT, connect);
}

/* RHandleBase::Close(). */
void tk_handle_close(unsigned *handle) {
    if (*handle)
        execute(TK_EXEC_close_handle_zuv1, *handle, 0, 0, 0);
    *handle = 0;
}

/* CleanupStack::PushL(CBase*): the kit has no cleanup stack. */
void tk_cleanup_push(void *object) {
    (void)object;
    panic(0x0E05E010);
}

/* The library's entry point: nothing to set up. */
int tk_dll_entry(void) {
    return 0;
}

int main(void) {
    return 0;
}
