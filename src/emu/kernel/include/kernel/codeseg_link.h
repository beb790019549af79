#pragma once

namespace tavrin::kernel {

// An intrusive link of a doubly linked, circular list. A head is a link with
// no owner that points at itself while the list is empty; an element link is
// unlinked while both its pointers are null. Elements keep their owner so a
// walk can reach them from the link.
template <typename T>
struct queue_link {
    queue_link *prev = nullptr;
    queue_link *next = nullptr;
    T *owner = nullptr;

    queue_link() = default;
    explicit queue_link(T *own) : owner(own) {}
    queue_link(const queue_link &) = delete;
    queue_link &operator=(const queue_link &) = delete;

    bool linked() const { return next != nullptr; }

    void unlink() {
        if (!next) {
            return;
        }
        prev->next = next;
        next->prev = prev;
        prev = next = nullptr;
    }
};

template <typename T>
struct queue_head {
    queue_link<T> head;

    queue_head() { head.prev = head.next = &head; }
    queue_head(const queue_head &) = delete;
    queue_head &operator=(const queue_head &) = delete;

    bool empty() const { return head.next == &head; }

    void push_front(queue_link<T> &link) {
        link.unlink();
        link.next = head.next;
        link.prev = &head;
        head.next->prev = &link;
        head.next = &link;
    }

    void push_back(queue_link<T> &link) {
        link.unlink();
        link.prev = head.prev;
        link.next = &head;
        head.prev->next = &link;
        head.prev = &link;
    }

    T *front() const { return empty() ? nullptr : head.next->owner; }
    T *back() const { return empty() ? nullptr : head.prev->owner; }

    // Forgets every element without touching it (they are gone already).
    void reset() { head.prev = head.next = &head; }

    template <typename F>
    void for_each(F &&fn) const {
        for (queue_link<T> *l = head.next; l != &head;) {
            queue_link<T> *next = l->next;
            fn(l->owner);
            l = next;
        }
    }
};

} // namespace tavrin::kernel
