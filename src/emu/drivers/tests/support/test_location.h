#pragma once

// A host position source for tests: `fix` hands a fix to the server's
// callback at once, or from a thread of the test's own. It counts its starts
// and stops.

#include <drivers/location/location.h>

#include <mutex>

namespace tavrin::drivers::test {

class test_location_driver : public location_driver {
public:
    struct shared {
        std::mutex lock;
        location_fix_callback on_fix;
        int starts = 0;
        int stops = 0;
    };

    explicit test_location_driver(std::shared_ptr<shared> state) : state_(std::move(state)) {}
    ~test_location_driver() override;

    void start(location_fix_callback on_fix) override;
    void stop() override;

private:
    std::shared_ptr<shared> state_;
};

// Puts a maker of test drivers in for its lifetime; all of them share `state`.
struct scoped_test_location {
    std::shared_ptr<test_location_driver::shared> state = std::make_shared<test_location_driver::shared>();
    scoped_test_location();
    ~scoped_test_location();
    // Hands the fix to the started driver's callback; false when none started.
    bool fix(const location_fix &f);
};

} // namespace tavrin::drivers::test
