/* CAudioOutput: the output a program asks for its sound (the loudspeaker,
 * the earpiece, every output, none). The core mixes every stream into the
 * host's one output, so an object only keeps what it was told: the
 * preference and the secure-output flag read back as set, the default
 * output is the public one and never changes, so a registered observer
 * (MAudioOutputObserver) is never called.
 *
 * Its vtable: CBase's slots, then AudioOutput, DefaultAudioOutput,
 * RegisterObserverL, SecureOutput, SetAudioOutputL, SetSecureOutputL and
 * UnregisterObserver, in the order the class declares them.
 * Runs on the program's thread. */
#include <patch/euser.h>
#include <patch/support.h>

/* CAudioOutput::TAudioOutputPreference. */
enum { no_preference = 0, all_outputs = 1, no_output = 2, private_output = 3, public_output = 4 };

struct audio_output {
    const void *vptr;
    int preference;
    int secure;
    void *observer;
};

static void *destruct(void *self) { return self; }
static void delete_output(void *self) { tp_free(self); }
static int preference(struct audio_output *o) { return o->preference; }
static int default_output(struct audio_output *o) {
    (void)o;
    return public_output;
}
static void register_observer(struct audio_output *o, void *observer) { o->observer = observer; }
static int secure_output(struct audio_output *o) { return o->secure; }
static void unregister_observer(struct audio_output *o, void *observer) {
    if (o->observer == observer) {
        o->observer = TP_NULL;
    }
}

void tp_output_set_preference_l(void);
void tp_output_set_secure_l(void);

tp_result tp_output_set_preference_impl(struct audio_output *o, int preference) {
    if (preference < no_preference || preference > public_output) {
        return TP_LEAVE(tp_err_argument);
    }
    o->preference = preference;
    return TP_RESULT(0);
}

tp_result tp_output_set_secure_impl(struct audio_output *o, int secure) {
    o->secure = secure != 0;
    return TP_RESULT(0);
}

const struct tp_type_info tp_output_type_info = {TP_NULL, "12CAudioOutput"};

static const struct {
    int offset_to_top;
    const struct tp_type_info *type_info;
    const void *slots[10];
} vtable = {
    0,
    &tp_output_type_info,
    {
        (const void *)destruct,
        (const void *)delete_output,
        (const void *)euser_base_extension,
        (const void *)preference,
        (const void *)default_output,
        (const void *)register_observer,
        (const void *)secure_output,
        (const void *)tp_output_set_preference_l,
        (const void *)tp_output_set_secure_l,
        (const void *)unregister_observer,
    },
};

/* Every NewL, whatever client object it is given. */
tp_result tp_output_new_impl(void) {
    struct audio_output *o = (struct audio_output *)tp_alloc(sizeof *o);
    if (!o) {
        return TP_LEAVE(tp_err_no_memory);
    }
    o->vptr = vtable.slots;
    o->preference = no_preference;
    return TP_RESULT(o);
}
