// The state both relay loops keep about their entries (a TCP pair, a UDP
// client): one table from descriptor to entry, which owns the entries; one
// order of recent activity, from which the least recently active entry gives
// way when descriptors run out; and one sweep, which closes the entries that
// were marked for closing once the pass that marked them is over (events of
// that pass may still name their descriptors, which must not reach a new
// entry that took them over).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Portrelay {

// What every entry carries for the tables. An entry owns its descriptors: they
// are closed when it is destroyed.
template <typename Entry>
struct LoopEntry {
    static constexpr size_t kMaxFds = 2;

    LoopEntry() = default;
    LoopEntry(const LoopEntry&) = delete;
    LoopEntry& operator=(const LoopEntry&) = delete;
    ~LoopEntry()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int fds[kMaxFds] = {-1, -1};  // the first is the one the entry is kept under
    bool sweeping = false;        // closes in the next sweep; its events are ignored meanwhile
    bool listed = false;          // in the order of recent activity
    Entry* older = nullptr;
    Entry* newer = nullptr;
};

template <typename Entry>
class LoopTables {
public:
    LoopTables() = default;
    LoopTables(const LoopTables&) = delete;
    LoopTables& operator=(const LoopTables&) = delete;

    Entry* Lookup(int fd) const
    {
        return fd >= 0 && static_cast<size_t>(fd) < m_byFd.size() ? m_byFd[static_cast<size_t>(fd)].entry
                                                                  : nullptr;
    }

    // Takes the entry over and enters it under each of its descriptors.
    Entry* Enter(std::unique_ptr<Entry> owner)
    {
        Entry* e = owner.get();
        for (int fd : e->fds) {
            if (fd < 0) {
                continue;
            }
            if (static_cast<size_t>(fd) >= m_byFd.size()) {
                m_byFd.resize(static_cast<size_t>(fd) + 1 + m_byFd.size() / 2);
            }
            m_byFd[static_cast<size_t>(fd)].entry = e;
        }
        m_byFd[static_cast<size_t>(e->fds[0])].owner = std::move(owner);
        return e;
    }

    // Moves the entry to the most recently active end (entering the order if it
    // was not in it).
    void Touch(Entry* e)
    {
        if (m_newest == e) {
            return;
        }
        Unlink(e);
        e->listed = true;
        e->older = m_newest;
        if (m_newest) {
            m_newest->newer = e;
        }
        m_newest = e;
        if (!m_oldest) {
            m_oldest = e;
        }
    }

    // Takes the entry out of the order of recent activity.
    void Unlink(Entry* e)
    {
        if (!e->listed) {
            return;
        }
        if (e->older) {
            e->older->newer = e->newer;
        }
        if (e->newer) {
            e->newer->older = e->older;
        }
        if (m_oldest == e) {
            m_oldest = e->newer;
        }
        if (m_newest == e) {
            m_newest = e->older;
        }
        e->older = e->newer = nullptr;
        e->listed = false;
    }

    Entry* Oldest() const { return m_oldest; }
    Entry* Newest() const { return m_newest; }

    // The least recently active entry for which `spared` is false, or null.
    template <typename Spared>
    Entry* LeastRecent(Spared spared) const
    {
        Entry* e = m_oldest;
        while (e && spared(*e)) {
            e = e->newer;
        }
        return e;
    }

    // Marks the entry for the next sweep and takes it out of the order; false
    // when it was marked already.
    bool MarkForSweep(Entry* e)
    {
        if (e->sweeping) {
            return false;
        }
        Unlink(e);
        e->sweeping = true;
        m_sweep.push_back(e);
        return true;
    }

    bool SweepWaits() const { return !m_sweep.empty(); }

    // Destroys the marked entries; false when there was none.
    bool Sweep()
    {
        if (m_sweep.empty()) {
            return false;
        }
        std::vector<Entry*> marked;
        marked.swap(m_sweep);
        for (Entry* e : marked) {
            Destroy(e);
        }
        return true;
    }

    // Destroys the entry at once (its descriptors are needed now). It must not
    // be marked for the sweep.
    void Destroy(Entry* e)
    {
        Unlink(e);
        std::unique_ptr<Entry> owner = std::move(m_byFd[static_cast<size_t>(e->fds[0])].owner);
        for (int fd : e->fds) {
            if (fd >= 0) {
                m_byFd[static_cast<size_t>(fd)].entry = nullptr;
            }
        }
    }  // the owner closes the descriptors

private:
    struct Slot {
        Entry* entry = nullptr;        // the entry this descriptor belongs to
        std::unique_ptr<Entry> owner;  // set under the entry's first descriptor
    };

    std::vector<Slot> m_byFd;
    std::vector<Entry*> m_sweep;
    Entry* m_oldest = nullptr;  // least recently active first
    Entry* m_newest = nullptr;
};

}  // namespace Portrelay
