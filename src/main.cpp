#include <iostream>

#include "platform.h"
#include "tone_for_second.h"

SYSTEMTIME st;
int oldSec;
int curSec;

int main() {
    GetSystemTime(&st);
    curSec = st.wSecond;
    oldSec = curSec;
    for (;;) {
        GetSystemTime(&st);
        curSec = st.wSecond;
        if (curSec == oldSec) {
            continue;
        }
        oldSec = curSec;
        // Flushed at once: the process only ever ends by being killed, and a
        // reader on a pipe wants each second as it happens.
        std::cout << curSec << "\n" << std::flush;
        // A failed write (full disk, say) costs this line only, not all later ones.
        std::cout.clear();
        const SecondTone tone = tone_for_second(curSec);
        Beep(tone.frequency, tone.duration);
    }
}
