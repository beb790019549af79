// The video player rows from hostile guest threads: players made, opened on
// C: clips (made with Debian's ffmpeg when it is there), configured, played,
// stopped and destroyed, with process exits and saved states between them.
#include "row_world.h"

#include "video/video_player.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tavrin;

namespace {

row_fuzz::family video_family() {
    row_fuzz::family f;
    f.audio_beside = true;
    f.register_rows = [](dispatch::table_builder &rows) { dispatch::register_video_functions(rows); };
    f.files = [](row_fuzz::world &w) {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "row fuzzer: no ffmpeg: the video players have no clips to open\n");
            return;
        }
        const std::string folder = w.c_folder() + "/data";
        std::filesystem::create_directories(folder);
        const char *clips[][2] = {{"clip.mp4", "-c:v mpeg4 -c:a aac"}, {"clip.avi", "-c:v mjpeg -c:a pcm_s16le"}};
        for (const auto &clip : clips) {
            const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=32x24:rate=10 "
                                    "-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 0.3 " +
                                    std::string(clip[1]) + " " + folder + "/" + clip[0];
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "row fuzzer: %s was not made\n", clip[0]);
            }
        }
    };
    return f;
}

const row_fuzz::family family = video_family();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return row_fuzz::prepare(family); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return row_fuzz::run_input(family, data, size);
}
