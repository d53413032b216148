// USB card discovery and mixer preparation.
#pragma once

// The USB card to use, from the kernel's card list (through the path root):
// the last listed card whose line contains "USB" and which has a playback
// device 0..7, preferring lines without "hub" (any case). -1 when none
// qualifies or the list cannot be read. Keeps no state: the main thread and
// the control thread may call it at the same time.
int best_usb_card();

// Lists the mixer controls of `card` on standard error and drives its output
// controls to full level (volumes to 100 %, switches on). Every failure is
// absorbed. Main thread, right after an open.
void mixer_prepare(unsigned card);
