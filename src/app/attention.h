#pragma once

// What the user must act on, and what the tray shows, read from the agent's
// status. Both are pure: the desktop program notifies and draws from them.

#include "core/agent/agent_status.h"

namespace obrisk {

// Causes a notification is worth, the most pressing first.
enum class Attention {
    none,
    pairingWithdrawn,    // the server refused the device: pair again
    keyringUnavailable,  // the device token cannot be read: the keyring is locked or missing
    diskFull,            // a command failed for lack of space
    transferFailed,      // a transfer failed for good (not put off)
    watchLimit,          // folders are left unwatched at the system's watch limit
    driveGone,           // a shared folder's drive is gone (long enough: see below)
};

// The cause the status shows. `driveGoneLong`: whether the status's missing
// folders have been missing for more than a few minutes; a drive unplugged
// for a moment is routine.
Attention attentionFor(const AgentStatus& status, bool driveGoneLong);

// Whether the cause lasts as a condition (it ends by itself once fixed) rather
// than being one event that happened.
bool attentionLasts(Attention cause);

enum class TrayLook { connected, working, offline, paused, attention };

// What the tray shows: needs attention beats paused beats the state.
TrayLook trayLookFor(const AgentStatus& status, bool paired, bool paused, Attention cause);

}  // namespace obrisk
