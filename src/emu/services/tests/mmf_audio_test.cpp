// The MMF audio server hands each client exactly one DevSound session, under
// the older proxy's numbering (function 0) and the newer one's (function 1).
#include "audio_world.h"

#include <services/audio/mmf/audio.h>
#include <services/audio/mmf/dev.h>

#include <kernel/session.h>
#include <kernel/svc/call_support.h>

#include <gtest/gtest.h>

namespace tavrin::audio_test {
namespace {

// A proxy library with this many exports.
class proxied_audio_server : public service::mmf_audio_server {
    u32 exports_;

protected:
    u32 proxy_export_count() override { return exports_; }

public:
    proxied_audio_server(kernel_system *kern, system *sys, u32 exports)
        : mmf_audio_server(kern, sys)
        , exports_(exports) {}
};

struct row {
    const char *name;
    u32 exports;
    int ask;
    int other;
};

TEST(mmf_audio, each_client_gets_one_devsound_session_with_either_numbering) {
    // No proxy library at all counts as the older one.
    const row rows[] = {{"no proxy", 0, 0, 1}, {"older proxy", 2, 0, 1}, {"newer proxy", 3, 1, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        audio_world w(13);
        auto *dev = w.kern->create<service::mmf_dev_server>(nullptr, [&w] { return &w.audio; });
        auto *svr = w.kern->create<proxied_audio_server>(nullptr, r.exports);
        service::session *first = w.open(svr);
        service::session *second = w.open(svr);
        ASSERT_EQ(w.connect(first), 0);
        ASSERT_EQ(w.connect(second), 0);
        EXPECT_EQ(svr->newer_numbering(), r.exports >= 3);
        EXPECT_EQ(dev->session_count(), 2u);

        const s32 handle = w.call(first, r.ask, ipc_arg(0, 0));
        ASSERT_GT(handle, 0);
        auto *ss = epoc::svc::object_of<service::session>(w.kern.get(), static_cast<u32>(handle), w.thr);
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->get_server(), dev);
        EXPECT_NE(dev->session<service::mmf_dev_server_session>(ss->unique_id()), nullptr);
        // Handed out once; the other function only completes.
        EXPECT_EQ(w.call(first, r.ask, ipc_arg(0, 0)), -5);
        EXPECT_EQ(w.call(first, r.other, ipc_arg(0, 0)), r.exports >= 3 ? 0 : -5);
        EXPECT_EQ(w.call(first, 7, ipc_arg(0, 0)), -5);
        EXPECT_EQ(dev->session_count(), 2u);

        // The second client's own session is another one.
        const s32 other = w.call(second, r.ask, ipc_arg(0, 0));
        ASSERT_GT(other, 0);
        auto *ss2 = epoc::svc::object_of<service::session>(w.kern.get(), static_cast<u32>(other), w.thr);
        ASSERT_NE(ss2, nullptr);
        EXPECT_NE(ss2->unique_id(), ss->unique_id());
    }
}

TEST(mmf_audio, a_session_that_never_handed_out_its_devsound_session_ends_it) {
    audio_world w(12);
    auto *dev = w.kern->create<service::mmf_dev_server>(nullptr, [&w] { return &w.audio; });
    auto *svr = w.kern->create<proxied_audio_server>(nullptr, 0);
    service::session *client = w.open(svr);
    ASSERT_EQ(w.connect(client), 0);
    ASSERT_EQ(dev->session_count(), 1u);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        svr->disconnect_impl(client);
    }
    EXPECT_EQ(dev->session_count(), 0u);
}

} // namespace
} // namespace tavrin::audio_test
