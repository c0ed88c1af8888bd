// Opening session datagrams of encrypted pipes off the loop thread: the loop reads and
// hands each to the opener its pipe's number picks (all of a pipe's to the same one, so
// they are accepted in the order they came; when it is full the loop waits, the rest stays
// in the socket's buffer); the opener opens a batch without the engine's
// lock, then takes the lock once to accept the batch as the loop would have (replay window,
// key promotion, the peer's address, the receive queue). Two pipes thus open on two cores,
// and the loop is left with reading.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Engine.h"
#include "Wire.h"

namespace bonding {

Opener::Opener(k_bonding::impl& engine) : m_engine(engine), m_slots(new Opened[kOpenerSlots])
{
    m_thread = std::thread([this] { Run(); });
}

Opener::~Opener()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
    }
    m_work.notify_all();
    m_thread.join();
}

bool Opener::Push(const std::shared_ptr<Pipe>& pipe, const uint8_t* data, std::size_t length,
                  const sockaddr_in& from)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_count == kOpenerSlots || length > kMaxDatagram)
        return false;
    Opened& slot = m_slots[(m_head + m_count) % kOpenerSlots];
    slot.pipe = pipe;
    slot.keys = pipe->keys;
    slot.pending = pipe->pending;
    slot.from = from;
    slot.length = static_cast<uint16_t>(length);
    std::memcpy(slot.data, data, length);
    ++m_count;
    return true;
}

void Opener::Kick()
{
    std::unique_lock<std::mutex> hold(m_lock);
    const bool wake = m_sleeps && m_count > 0;
    m_sleeps = !wake && m_sleeps;
    hold.unlock();
    if (wake)
        m_work.notify_one();
}

void Opener::WaitForRoom()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_loopWaits = true;
    // Bounded: the loop also has its tick to run.
    m_room.wait_for(hold, std::chrono::milliseconds(10),
                    [this] { return m_count < kOpenerSlots || m_stopping; });
    m_loopWaits = false;
}

void Opener::Run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        while (m_count == 0 && !m_stopping) {
            m_sleeps = true;
            m_work.wait(hold);
        }
        m_sleeps = false;
        if (m_stopping)
            return;
        // The slots from the head on are this thread's until it moves the head.
        const std::size_t first = m_head;
        const std::size_t count = std::min({m_count, kReadBatch, kOpenerSlots - first});
        hold.unlock();
        for (std::size_t i = 0; i < count; ++i) {
            Opened& slot = m_slots[first + i];
            slot.openedWith =
                OpenWithEither(slot.keys.get(), slot.pending.get(), slot.data, slot.length, slot.body);
        }
        m_engine.AcceptOpenedBatch(&m_slots[first], count);
        for (std::size_t i = 0; i < count; ++i) {
            Opened& slot = m_slots[first + i];
            slot.pipe.reset();
            slot.keys.reset();
            slot.pending.reset();
        }
        hold.lock();
        m_head = (m_head + count) % kOpenerSlots;
        m_count -= count;
        if (m_loopWaits) {
            hold.unlock();
            m_room.notify_one();
            hold.lock();
        }
    }
}

}  // namespace bonding

using namespace bonding;

bool k_bonding::impl::HandOverLocked(const std::shared_ptr<Pipe>& pipe, const uint8_t* data,
                                     std::size_t length, const sockaddr_in& from)
{
    std::unique_ptr<Opener>& opener = openers[static_cast<std::size_t>(pipe->id) % kOpeners];
    if (!opener)
        opener = std::make_unique<Opener>(*this);
    return opener->Push(pipe, data, length, from);
}

void k_bonding::impl::AcceptOpenedBatch(Opened* batch, std::size_t count)
{
    std::lock_guard<std::mutex> hold(lock);
    if (stopping)
        return;
    const uint64_t now = NowMs();
    openedOffLoop += static_cast<int64_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        Opened& slot = batch[i];
        auto found = pipes.find(slot.pipe->id);
        if (found == pipes.end() || found->second != slot.pipe) {
            ++droppedMalformed;  // the pipe was removed (or replaced) meanwhile
            continue;
        }
        // The loop checked the length against the kind before handing it over.
        const std::size_t bodyLength = slot.length - kSessionHeader - kTagBytes;
        if (AcceptOpenedLocked(*slot.pipe, Get64(slot.data + 5), slot.openedWith, slot.from, now))
            OnAcceptedLocked(*slot.pipe, slot.data[0], slot.body, bodyLength, now);
    }
    FlushReceivedLocked();
}
