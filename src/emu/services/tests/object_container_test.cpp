/*
 * Exercises the object table, which turns reference-counted objects into 32-bit handles, and the
 * container that owns those objects and takes part in saved states. journal_object writes its hook
 * calls and its own destruction into a vector of strings, so a test can check the order of events
 * after the object is gone. Dropping an object's last reference destroys it unless a live archive
 * still lists it; then the container retains it for a restore. Saving and restoring use the same
 * snapshot call, and the archive's loading flag picks the direction.
 */
#include <services/framework/object.h>

#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Records what happens to it into a journal the test keeps.
struct journal_object : public epoc::ref_count_object {
    // Not owned. The destructor still writes to it, so the vector must outlive the objects that
    // point at it.
    std::vector<std::string> *journal;
    explicit journal_object(std::vector<std::string> *journal)
        : journal(journal) {}
    ~journal_object() override { journal->push_back("destroy " + std::to_string(id)); }
    void on_retire() override { journal->push_back("retire " + std::to_string(id)); }
    void on_discard() override { journal->push_back("discard " + std::to_string(id)); }
};

TEST(object_table_test, handles_carry_their_slot_and_instance) {
    std::vector<std::string> journal;
    service::normal_object_container con;
    epoc::object_table table;
    auto *a = con.make_new<journal_object>(&journal);
    auto *b = con.make_new<journal_object>(&journal);

    EXPECT_EQ(table.add(a), 0x00010001u);
    EXPECT_EQ(table.add(b), 0x00020002u);
    // The table's reference is the only one, so the remove below drops the last reference and
    // destroys the object on the spot.
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(table.remove(0x00010001));
    EXPECT_TRUE(journal == std::vector<std::string>{"destroy 1"});

    auto *c = con.make_new<journal_object>(&journal);
    // Slot 1 is used again but with a new high half, 4 instead of 1, and that difference is what
    // makes the old handle 0x00010001 stale.
    EXPECT_EQ(table.add(c), 0x00040001u);
    EXPECT_EQ(table.get_raw(0x00040001), c);
    EXPECT_EQ(table.get<journal_object>(0x00020002), b);

    // The old handle to slot 1 is stale; 0, a slot past the end and a wrong
    // high half are not handles either.
    for (const u32 bad : {0x00010001u, 0u, 0x00040000u, 0x00040003u, 0x00050001u, 0x00040002u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(table.get_raw(bad), nullptr);
        EXPECT_FALSE(table.remove(bad));
    }
    EXPECT_EQ(c->count, 1);
    EXPECT_EQ(table.add(nullptr), 0u);
}

TEST(object_table_test, a_table_holds_at_most_65535_slots) {
    service::normal_object_container con;
    std::vector<std::string> journal;
    auto *object = con.make_new<journal_object>(&journal);
    u32 last = 0;
    {
        epoc::object_table table;
        u32 slot_300 = 0;
        for (std::size_t i = 0; i < epoc::object_table::max_slots; ++i) {
            last = table.add(object);
            ASSERT_NE(last, 0u);
            slot_300 = (last & 0xFFFF) == 300 ? last : slot_300;
        }
        EXPECT_EQ(last & 0xFFFF, 0xFFFFu);
        EXPECT_EQ(table.add(object), 0u);
        // A freed slot is found again without the table growing.
        EXPECT_FALSE(table.remove(0x00010000 | 300));
        ASSERT_TRUE(table.remove(slot_300));
        EXPECT_EQ(table.add(object) & 0xFFFF, 300u);
        EXPECT_EQ(table.slot_count(), epoc::object_table::max_slots);
        // 65535 references, less the one removed, plus the one added again, make 0xFFFF; the add
        // refused by the full table therefore took none.
        EXPECT_EQ(object->count, 0xFFFF);
    }
    // The table's end dropped every reference, and the last one the object.
    EXPECT_EQ(con.live_count(), 0u);
}

// Members die in reverse order: the table drops its references first, then the container goes, and
// the journal goes last because object destructors still write to it.
struct container_test : public ::testing::Test {
    std::vector<std::string> journal;
    service::normal_object_container con;
    epoc::object_table table;
    u32 handles[3] = {};
    journal_object *objects[3] = {};

    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            objects[i] = con.make_new<journal_object>(&journal);
            objects[i]->name = "obj" + std::to_string(i + 1);
            handles[i] = table.add(objects[i]);
        }
    }
    void save(kernel::state_archive &archive) {
        archive.set_loading(false);
        con.snapshot_state(archive);
    }
    void restore(kernel::state_archive &archive) {
        archive.set_loading(true);
        archive.rewind();
        con.snapshot_state(archive);
    }
};

TEST_F(container_test, an_object_closed_after_a_save_is_retired_and_restored) {
    // On the heap so that the test can end the saved state early; the archive's lifetime decides
    // how long a retired object is held.
    auto state = std::make_unique<kernel::state_archive>();
    save(*state);
    objects[1]->name = "renamed";
    ASSERT_TRUE(table.remove(handles[1]));
    EXPECT_EQ(journal, std::vector<std::string>{"retire 2"});
    EXPECT_EQ(con.get_by_id(2), nullptr);
    EXPECT_TRUE(con.held_by_snapshot(2));
    EXPECT_FALSE(con.held_by_snapshot(7));
    EXPECT_EQ(con.retained_count(), 1u);

    restore(*state);
    EXPECT_EQ(con.get_by_id(2), objects[1]);
    // The count comes from the saved state. The table takes no part in the restore and its slot
    // stays empty, so the test drops this reference with deref below.
    EXPECT_EQ(objects[1]->count, 1);
    EXPECT_EQ(objects[1]->name, "obj2");
    EXPECT_EQ(con.retained_count(), 0u);
    EXPECT_EQ(con.live_count(), 3u);

    // Retired again; once the state is gone the next removal destroys it.
    objects[1]->deref();
    EXPECT_EQ(con.retained_count(), 1u);
    state.reset();
    EXPECT_FALSE(con.held_by_snapshot(2));
    journal.clear();
    ASSERT_TRUE(table.remove(handles[0]));
    // Object 2 comes first: the removal clears out retained objects that no state lists any more
    // before it destroys the object it was called for.
    EXPECT_EQ(journal, (std::vector<std::string>{"destroy 2", "destroy 1"}));
    EXPECT_EQ(con.retained_count(), 0u);
    EXPECT_FALSE(con.remove(nullptr));
}

TEST_F(container_test, an_object_made_after_the_save_is_discarded_at_restore) {
    kernel::state_archive first;
    save(first);
    auto *late = con.make_new<journal_object>(&journal);
    // This reference does not protect the object: a restore discards whatever the state does not
    // list, whatever its count.
    late->ref();
    EXPECT_EQ(late->id, 4u);

    restore(first);
    EXPECT_EQ(journal, (std::vector<std::string>{"discard 4", "destroy 4"}));
    EXPECT_EQ(con.get_by_id(4), nullptr);
    EXPECT_EQ(con.live_count(), 3u);
    // The ids given after the save are given again.
    EXPECT_EQ(con.make_new<journal_object>(&journal)->id, 4u);
}

TEST(container_two_states_test, a_second_state_keeps_a_discarded_object_alive) {
    std::vector<std::string> journal;
    service::normal_object_container con;
    auto *a = con.make_new<journal_object>(&journal);
    a->ref();
    kernel::state_archive first;
    con.snapshot_state(first);
    auto *b = con.make_new<journal_object>(&journal);
    b->ref();
    kernel::state_archive second;
    con.snapshot_state(second);

    first.set_loading(true);
    con.snapshot_state(first);
    // There is no destroy entry because the second archive lists b as well, so b is retained.
    EXPECT_EQ(journal, std::vector<std::string>{"discard 2"});
    EXPECT_EQ(con.get_by_id(2), nullptr);
    EXPECT_EQ(con.retained_count(), 1u);

    // The second state still lists b: its id is not given again.
    auto *c = con.make_new<journal_object>(&journal);
    EXPECT_EQ(c->id, 3u);
    c->ref();

    second.set_loading(true);
    con.snapshot_state(second);
    EXPECT_EQ(con.get_by_id(3), nullptr);
    EXPECT_EQ(con.get_by_id(2), b);
    EXPECT_EQ(con.get_by_id(1), a);
    EXPECT_EQ(con.live_count(), 2u);
    EXPECT_EQ(con.retained_count(), 0u);

    // clear destroys live objects, last first.
    journal.clear();
    // The second archive is still alive and lists both objects, yet clear destroys them instead of
    // retiring them.
    con.clear();
    EXPECT_EQ(journal, (std::vector<std::string>{"destroy 2", "destroy 1"}));
}

} // namespace
} // namespace tavrin
