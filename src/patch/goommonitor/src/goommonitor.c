/* goommonitor.dll over the core: the graphics memory monitor's client
 * session, its watcher and its plug-in base. The core runs no monitor of its
 * own over the guest's graphics memory (its GOomMonitorServer only answers),
 * so the library answers every request itself as a monitor with plenty of
 * memory: a request for free memory is granted at once, one for optional
 * memory gets all it asked for, and no plug-in is ever asked to free any.
 *
 * Threads: the calling thread only; asynchronous requests complete there at
 * once. The library keeps no state: a session needs no handle of its own. */
#include <patch/euser.h>
#include <patch/support.h>

/* KErrNone: RequestFreeMemory(TInt) is granted and Connect() succeeds; the
 * calls that only tell the monitor something answer the same (a function
 * that returns nothing is not hurt by it). */
int tp_goom_granted(void) { return tp_err_none; }

static void complete(struct tp_request_status *status, int code) { euser_request_complete(&status, code); }

/* RequestFreeMemory(TInt, TRequestStatus&). */
void tp_goom_request_free_memory_async(void *self, int bytes, struct tp_request_status *status) {
    (void)self;
    (void)bytes;
    complete(status, tp_err_none);
}

/* RequestOptionalRam(TInt requested, TInt minimum, TInt plugin,
 * TRequestStatus&): completes with the bytes it makes available. */
void tp_goom_request_optional_ram_async(void *self, int requested, int minimum, int plugin,
                                        struct tp_request_status *status) {
    (void)self;
    (void)minimum;
    (void)plugin;
    complete(status, requested < 0 ? tp_err_argument : requested);
}

/* RequestOptionalRam(TInt requested, TInt minimum, TInt plugin, TInt&
 * available). */
int tp_goom_request_optional_ram(void *self, int requested, int minimum, int plugin, int *available) {
    (void)self;
    (void)minimum;
    (void)plugin;
    if (requested < 0) {
        return tp_err_argument;
    }
    *available = requested;
    return tp_err_none;
}

/* IsConnected(): a session is always as connected as the monitor needs. */
int tp_goom_is_connected(void) { return 1; }

/* Connect(TRequestStatus&) and AppAboutToStart(TRequestStatus&, const
 * TUid&): the status is the first argument after the session. */
void tp_goom_complete_first(void *self, struct tp_request_status *status) {
    (void)self;
    complete(status, tp_err_none);
}

/* CGOomMonitorPluginBase: a CBase with the plug-in's own virtual functions
 * after CBase's (the monitor's requests to free memory and the news that
 * memory is good again, then ExtensionInterface). The core's monitor never
 * calls a plug-in, so they do nothing. FsSession and WsSession hand out
 * the base's two session words after the vptr, which stay unconnected. */
struct plugin {
    const void *vptr;
    unsigned ws_session[2];
    unsigned fs_session;
    unsigned app_uid;
};

void tp_goom_extension_interface(void *self, unsigned uid, void **implementation);
void *tp_goom_plugin_destruct(void *self);
void tp_goom_plugin_delete(void *self);

struct plugin_vtable {
    int offset_to_top;
    const struct tp_type_info *type_info;
    const void *slots[6];
};

const struct tp_type_info tp_goom_plugin_base_type_info = {TP_NULL, "22CGOomMonitorPluginBase"};
const struct tp_type_info tp_goom_app_plugin_type_info = {TP_NULL, "21CAppGOomMonitorPlugin"};

#define TP_PLUGIN_SLOTS                                                                                           \
    {                                                                                                             \
        (const void *)tp_goom_plugin_destruct, (const void *)tp_goom_plugin_delete,                               \
            (const void *)euser_base_extension, (const void *)tp_nothing, (const void *)tp_nothing,               \
            (const void *)tp_goom_extension_interface                                                             \
    }

const struct plugin_vtable tp_goom_plugin_base_vtable = {0, &tp_goom_plugin_base_type_info, TP_PLUGIN_SLOTS};
static const struct plugin_vtable app_plugin_vtable = {0, &tp_goom_app_plugin_type_info, TP_PLUGIN_SLOTS};

/* The base-object constructor a plug-in's own constructor calls. */
void *tp_goom_plugin_construct(void *self) {
    ((struct plugin *)self)->vptr = tp_goom_plugin_base_vtable.slots;
    return self;
}

void *tp_goom_plugin_destruct(void *self) { return self; }

void tp_goom_plugin_delete(void *self) { tp_free(self); }

void tp_goom_extension_interface(void *self, unsigned uid, void **implementation) {
    (void)self;
    (void)uid;
    *implementation = TP_NULL;
}

void *tp_goom_fs_session(void *self) { return &((struct plugin *)self)->fs_session; }
void *tp_goom_ws_session(void *self) { return ((struct plugin *)self)->ws_session; }

/* CAppGOomMonitorPlugin::NewL(TUid): the plug-in that stands for one
 * application. */
tp_result tp_goom_app_plugin_new_impl(unsigned app_uid) {
    struct plugin *p = (struct plugin *)tp_alloc(sizeof *p);
    if (!p) {
        return TP_LEAVE(tp_err_no_memory);
    }
    p->vptr = app_plugin_vtable.slots;
    p->app_uid = app_uid;
    return TP_RESULT(p);
}
