// Opening session datagrams of encrypted pipes off the loop thread. The loop reads and
// hands each to the opener its pipe's number picks: all of a pipe's to the same one, so
// they are accepted in the order they came; when it is full the loop waits and the rest
// stays in the socket's buffer. The opener opens a batch without the engine's lock, then
// takes the lock once to accept the batch as the loop would have (replay window, key
// promotion, the peer's address, the receive queue). Two pipes thus open on two cores, and
// the loop is left with reading.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Engine.h"
#include "Wire.h"

namespace Bonding {

Opener::Opener(k_bonding::impl& engine)
    : m_engine(engine), m_ring(kOpenerSlots, kReadBatch,
                               [this](Opened* first, std::size_t count) { return OpenBatch(first, count); })
{}

bool Opener::Push(const std::shared_ptr<Pipe>& pipe, const uint8_t* data, std::size_t length,
                  const sockaddr_in& from)
{
    if (length > kMaxDatagram) {
        return false;
    }
    auto hold = m_ring.Hold();
    Opened* slot = m_ring.Reserve(hold, BatchRing<Opened>::Clock::time_point());  // never waits
    if (slot == nullptr) {
        return false;
    }
    slot->pipe = pipe;
    slot->keys = pipe->keys;
    slot->pending = pipe->pending;
    slot->from = from;
    slot->length = static_cast<uint16_t>(length);
    std::memcpy(slot->data, data, length);
    m_ring.Commit(hold, false);  // the loop kicks once its batch is in
    return true;
}

void Opener::WaitForRoom()
{
    // Bounded: the loop also has its tick to run.
    m_ring.WaitForRoom(BatchRing<Opened>::Clock::now() + std::chrono::milliseconds(10));
}

std::size_t Opener::OpenBatch(Opened* first, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        first[i].openedWith = OpenWithEither(first[i].keys.get(), first[i].pending.get(), first[i].data,
                                             first[i].length, first[i].body);
    }
    m_engine.AcceptOpenedBatch(first, count);
    for (std::size_t i = 0; i < count; ++i) {
        first[i].pipe.reset();
        first[i].keys.reset();
        first[i].pending.reset();
    }
    return count;
}

}  // namespace Bonding

using namespace Bonding;

bool k_bonding::impl::HandOverLocked(const std::shared_ptr<Pipe>& pipe, const uint8_t* data,
                                     std::size_t length, const sockaddr_in& from)
{
    std::unique_ptr<Opener>& opener = openers[static_cast<std::size_t>(pipe->id) % kOpeners];
    if (!opener) {
        opener = std::make_unique<Opener>(*this);
    }
    return opener->Push(pipe, data, length, from);
}

void k_bonding::impl::AcceptOpenedBatch(Opened* batch, std::size_t count)
{
    std::lock_guard<std::mutex> hold(lock);
    if (stopping) {
        return;
    }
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
        if (AcceptOpenedLocked(*slot.pipe, Get64(slot.data + 5), slot.openedWith, slot.from, now)) {
            OnAcceptedLocked(*slot.pipe, slot.data[0], slot.body, bodyLength, now);
        }
    }
    FlushReceivedLocked();
}
