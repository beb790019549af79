/* The stand-in libgles_cm.dll: every export leads here. The library
   patching redirects the exports to dispatch trampolines, so a patched
   library never runs this. */
int kit_gles_unpatched_calls = 0;

int kit_gles_unpatched(void) {
    return -++kit_gles_unpatched_calls;
}

/* The kit's start code wants an entry; a library's is never run here. */
int main(void) {
    return 0;
}
