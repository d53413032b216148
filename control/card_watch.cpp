#include "control/control.h"

void control_card_init(control_card_watch* w)
{
    w->card_prev = -1;
    w->card_repeat = 0;
}

// card_prev starts at -1, so "no card" in the first two cycles already
// counts as a repeat and is published in the second; the main loop ignores
// a wish of -1.
int control_card_step(control_card_watch* w, int card)
{
    if (card == w->card_prev) {
        if (w->card_repeat < CONTROL_CARD_REPEAT_MAX) w->card_repeat++;
    } else {
        w->card_repeat = 0;
    }
    w->card_prev = card;
    return w->card_repeat >= CONTROL_CARD_PUBLISH_REPEAT ? 1 : 0;
}
