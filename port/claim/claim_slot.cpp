// SPDX-License-Identifier: MIT
// The slots: one port's claims each, in static storage, taken, changed and freed.
#include "port/claim/claim_slot.h"

#include "port/clock.h"

#include <pthread.h>
#include <unistd.h>

namespace {

ClaimSlot slots[kClaimSlots];

} // namespace

// Blocks every signal that can be blocked, in this thread only; restoring the returned mask keeps
// blocked whatever the caller had blocked before.
sigset_t HoldEndingSignals() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    return before;
}

void ResumeSignals(const sigset_t &before) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ClaimPhase SlotEnter(ClaimSlot &slot) {
    ClaimPhase was = slot.phase.load();
    // A failed exchange reloads was, so losing the slot to another thread starts a fresh wait of
    // up to 2000 steps of 1 ms. After a full wait kBusy is exchanged for kBusy, and the caller
    // gets kBusy back.
    for (;;) {
        for (int waited = 0; was == ClaimPhase::kBusy && waited < 2 * kSettleMs;
             waited += kStepMs) {
            ClockSleepMs(kStepMs);
            was = slot.phase.load();
        }
        // Past the wait a change that never ends is taken to be over.
        if (slot.phase.compare_exchange_strong(was, ClaimPhase::kBusy)) {
            return was;
        }
    }
}

void SlotForget(ClaimSlot &slot) {
    for (Known &known : slot.files) {
        if (known.fd >= 0) {
            close(known.fd);
        }
        known = Known();
    }
    if (slot.dir_fd >= 0) {
        close(slot.dir_fd);
    }
    slot.dir_fd = -1;
    slot.own_name_held = false;
    slot.lock_name[0] = '\0';
    slot.successor_name[0] = '\0';
    // Only forgotten, not closed, unlike the descriptors above.
    slot.port_fd = -1;
    slot.successor_lock = 0;
}

void SlotRole(ClaimSlot &slot, PortRole role) {
    slot.own_byte = static_cast<int>(role);
    slot.partner_byte =
        static_cast<int>(role == PortRole::kSender ? PortRole::kReceiver : PortRole::kSender);
}

ClaimSlot *ClaimSlotTake() {
    for (ClaimSlot &slot : slots) {
        // Set anew for each slot, because a failed exchange overwrites it with the phase found.
        ClaimPhase free = ClaimPhase::kFree;
        if (slot.phase.compare_exchange_strong(free, ClaimPhase::kIdle)) {
            return &slot;
        }
    }
    return nullptr;
}

void ClaimReleaseAll() {
    // First the slots no thread is changing, so none of them waits on another's claim.
    for (ClaimSlot &slot : slots) {
        if (slot.phase.load() == ClaimPhase::kHeld) {
            ClaimRelease(&slot);
        }
    }
    for (ClaimSlot &slot : slots) {
        ClaimRelease(&slot);
    }
}

void ClaimForget(ClaimSlot *slot) {
    if (slot == nullptr) {
        return;
    }
    // Held off before SlotEnter: a handler interrupting this thread in kBusy would wait on a
    // change that cannot proceed.
    const sigset_t before = HoldEndingSignals();
    // GiveBack must precede SlotForget, which wipes the names and descriptors it works from.
    if (SlotEnter(*slot) == ClaimPhase::kHeld) {
        GiveBack(*slot, true);
    }
    SlotForget(*slot);
    // Stored last, since ClaimSlotTake may hand the slot out at once.
    slot->phase = ClaimPhase::kFree;
    ResumeSignals(before);
}
