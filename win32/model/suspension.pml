/*
 * A thread's suspension state word (SuspendState in
 * win32/src/suspend_state.h) and the code that moves it (SuspendableThread
 * in win32/src/suspension.cpp and ThreadSuspension in suspender.cpp), as a
 * Promela model that spin checks exhaustively.
 *
 * What is modelled. One thread, T, runs its life: created suspended or not,
 * it starts with every signal blocked and its routine not begun, leaves the routine's start
 * (leaveRoutine), runs some of the program's code, waits in a layer wait for
 * an event, runs more program code, passes through a deferral zone, runs
 * more program code and ends (enterExit, end). Two other threads suspend and
 * resume it: S1 suspends it, then sets the event T waits for (as the
 * program's thread A releases the section its thread B waits for), then
 * resumes it; S2 suspends it twice and resumes it as often as it succeeded,
 * so that the count reaches the maximum and a raise is refused there. The
 * suspend signal is delivered whenever T has it unblocked: between any two
 * of T's steps, inside and outside the deferral zone, and while T sleeps in
 * a futex wait, which it then leaves early. A signal of the program's own
 * may interrupt T's layer wait at any point (while T sleeps, or between
 * two of its steps there), and its handler runs on top of the wait, still
 * marked Waiting: it takes a step of the program's, then holds T until S1's
 * SuspendThread has returned (as a handler that busy-loops, or blocks in a
 * call of its own, holds its thread until told to stop), then takes another
 * step and returns. It may block every signal while it runs, the suspend
 * signal among them. Every state word change is one atomic step, as each is
 * one compare-and-swap in the code.
 *
 * The futex: a wait compares the word and joins the queue in one step; a
 * wake takes the sleeper out of it. SuspendableThread's EventCount (a
 * suspender waiting for a stop) is taken as a perfect wait on its condition,
 * and the kernel's account of a blocked signal as the model's mask. The
 * give-up after kPromptStopMs is left out, so that a suspender that would
 * wait for ever is seen to, instead of being rescued by the clock. So is
 * what tells a suspender that a waiting target is held outside its wait
 * (its processor time, the kernel's account of its sleep): the suspender
 * may decide so, and send the signal, at any moment while the target is
 * marked Waiting and not stopped, which covers a target that is only slow
 * to fall asleep or to park as well as one that a handler holds, and a
 * target that the suspender cannot see (the kernel's account unreadable)
 * or has not told apart by the give-up, which it signals all the same. Any
 * send of the signal may fail, as it does once the program has taken the
 * signal's handler back: nothing is sent, the suspender lowers the count
 * again as a resume would, and the call is refused, whether it was to stop
 * a running thread or a waiting one. A deferral zone here never sleeps, so
 * the pending stop of a zone that does is left out too, and the handler
 * does not wait in a layer wait of its own (sleepInsideHandler), which stops
 * by itself like T's, under the same Waiting mark.
 *
 * Memory order. spin runs every step in one total order. Among the code's
 * atomics that order is theirs: every atomic operation on the state word,
 * the word a waiting thread published and the count lock is sequentially
 * consistent. Where a step goes through the kernel (a futex wait compares
 * the word it sleeps on, a signal is delivered after the count was raised),
 * the order rests on the kernel's own barriers around those calls. The one
 * relaxed load, the thread's read of its own futex bit, reads what the same
 * thread stored as it started.
 *
 * Which check covers each order. The orders among the code's atomics are
 * the memory-order check's (win32/check/, under Relacy): the lower, the
 * thread's transitions at zero and the park, which order what a thread did
 * before it stopped before its suspender's reads and a resumer's writes
 * before the thread's next steps, and EventCount's read of its sleepers.
 * The kernel's barriers (the futex's, a signal's delivery) are taken as
 * documented by both. What neither can show is told at the top of
 * win32/check/memory_order_check.cpp.
 *
 * Not proved: more threads, suspenders or suspensions than these; the
 * trace and the handle table, which the model leaves out; EventCount and the
 * give-up, as above; and any order weaker than the one above, which is the
 * memory-order check's.
 *
 * Properties.
 *  - The count stays within 0..MAXIMUM (asserted at every raise and lower).
 *  - A suspended thread runs none of the program's code, its signal
 *    handlers included: once a SuspendThread has returned with the thread
 *    stopped, and until its ResumeThread, T takes no program step and no handler of the program's
 *    runs on it; nor while it is parked (a monitor asserts it). A handler
 *    that was already running inside the wait takes no step then either.
 *  - A resumed thread goes on, so does one whose suspension was refused,
 *    and a suspender's wait for the stop ends: every process ends only by
 *    finishing, so a thread left parked (at count zero, or on a raise that
 *    a refused call kept), or a suspender waiting for a stop that cannot
 *    come (S1's, while the handler holds T until it returns), blocks the
 *    system, which spin reports as an invalid end state.
 *
 * Each step carries the tag of the code it stands for, with a hash of that
 * code as it was when the step was last looked at (scripts/check-models tells
 * how).
 *
 * Planted faults, each of which must give a counter-example:
 *   FAULT_PARK_SKIPS_RECHECK  park marks the thread parked without looking
 *                             at the count, and sleeps on what it wrote
 *   FAULT_WAKE_BEFORE_LOWER   a resume wakes the parked thread before it
 *                             lowers the count
 *   FAULT_HANDLER_IGNORES_ZONE the signal handler parks inside a deferral
 *                             zone, where the thread holds what a resumer
 *                             needs (the zone's lock, held by S1's resume)
 *   FAULT_WAITER_STOPPED_BY_WAKE_ALONE a thread marked Waiting is left to
 *                             stop by itself once woken: no signal is sent
 *                             to it, and the handler leaves it be, so a
 *                             handler of the program's that holds it inside
 *                             its wait keeps SuspendThread waiting
 *   FAULT_REFUSAL_KEEPS_COUNT a call refused because the signal could not be
 *                             sent leaves its raise of the count in place,
 *                             so a thread that parked on it is never let go
 */

#ifndef MAX_COUNT
#define MAX_COUNT 2 /* MAXIMUM_SUSPEND_COUNT, made small */
#endif

/* The state word: the count in the low bits and the flags above it. */
#define COUNT_MASK 3
#define WAITING 4
#define OUTSIDE_ROUTINE 8
#define STOP_DEFERRED 16
#define PARKED 32
#define ENDED 64
#define STOPS_BY_ITSELF (WAITING | OUTSIDE_ROUTINE | STOP_DEFERRED)
#define COUNT(word) ((word) & COUNT_MASK)
#define HAS(word, flag) (((word) & (flag)) != 0)

byte state = OUTSIDE_ROUTINE;

/* T's side, beside its state word. */
bool everySignalBlocked = true;  /* started with every signal blocked */
bool inHandler = false;  /* the suspend signal's handler is running on T */
byte deferDepth = 0;
bool maskSaved = false;  /* the handler left a mask to restore as the zone closes */
bool savedMaskBlocksAll = false;
bool queuedOnEvent = false;  /* asleep in its layer wait's futex */
bool queuedOnState = false;  /* asleep on its state word, parked */
bool lives = true;

byte signalsQueued = 0;  /* suspend signals sent and not yet delivered */
bool inProgramHandler = false;  /* a handler of the program's runs on T, inside its wait */
bool programHandlerMayReturn = false;  /* set by S1 once its SuspendThread has returned */
bool event = false;  /* what T's layer wait waits for; S1 sets it */
/* The zone's lock: T holds it inside its deferral zone, and S1's resume
 * takes it (the count lock, say). */
bool zoneLockHeld = false;

/* ghost: SuspendThread calls that have returned with the thread stopped
 * and whose ResumeThread has not yet come. A call that returns with the stop
 * pending (the kernel says the thread has the signal blocked) promises less:
 * the thread stops as soon as it unblocks it, but a signal of the program's
 * own that is pending too may be delivered first. */
byte promised = 0;

/* The code on top of T's stack takes a step only when the suspend
 * signal's handler does not run on it and no suspend signal waits to be
 * delivered: the kernel delivers an unblocked signal before the thread's
 * next instruction. T's own code also waits while a handler of the
 * program's runs on top of it. */
#define TOP_RUNS (!inHandler && !(signalsQueued > 0 && !everySignalBlocked))
#define T_RUNS (TOP_RUNS && !inProgramHandler)

/* A step of the program's own code, in T's routine or in its handler. */
#define PROGRAM_STEP atomic { T_RUNS -> assert(promised == 0 && !HAS(state, PARKED)) }
#define PROGRAM_HANDLER_STEP atomic { TOP_RUNS -> assert(promised == 0 && !HAS(state, PARKED)) }

/* SuspendableThread::parkWithSignalsBlocked: marks the thread parked if its
 * count is above zero, sleeps on the state word until it is zero, and clears
 * the mark. guard keeps T's own steps off while a handler runs. */
inline parkWithSignalsBlocked(guard, now) {
#ifndef FAULT_PARK_SKIPS_RECHECK
    atomic {
        guard ->
        if
        :: COUNT(state) == 0 -> now = 255 /* model(suspension): park.resumedFirst #8beaabe2 */
        :: else -> state = state | PARKED; now = 0 /* model(suspension): park #008bac8e */
        fi
    }
#else
    atomic { guard -> state = state | PARKED; now = state }
    atomic { guard -> if :: state == now -> queuedOnState = true :: else fi }
    queuedOnState == false;
    now = 0;
#endif
    do
    :: now == 255 -> break
    :: now != 255 ->
        atomic { guard -> now = state }
        if
        :: COUNT(now) == 0 ->
            atomic {
                guard ->
                if
                :: COUNT(state) == 0 -> state = state & ~PARKED; now = 255 /* model(suspension): unpark #b6da5daf */
                :: else
                fi
            }
        :: else ->
            atomic {
                guard ->
                if
                :: state == now -> queuedOnState = true /* model(suspension): park.futexWait #55c44a73 */
                :: else
                fi
            }
            queuedOnState == false
        fi
    od;
    now = 0
}

/* SuspendState::changeAtZero, in one step: sets and clears flags only at
 * count zero; done tells whether it did. */
inline changeAtZero(set, clear, done) {
    atomic {
        T_RUNS ->
        if
        :: COUNT(state) == 0 -> state = (state | set) & ~clear; done = true
        :: else -> done = false
        fi
    }
}

/* SuspendableThread::stopUntil: tries the transition, and where the count
 * is above zero blocks every signal, parks, and tries again. */
inline stopUntil(set, clear, done, now) {
    changeAtZero(set, clear, done);
    if
    :: !done ->
        atomic { T_RUNS -> saved = everySignalBlocked; everySignalBlocked = true } /* model(suspension): stopUntil.blockEverySignal #a0a3575d */
        do
        :: done -> break
        :: !done ->
            parkWithSignalsBlocked(T_RUNS, now);
            changeAtZero(set, clear, done)
        od;
        atomic { T_RUNS -> everySignalBlocked = saved; saved = false } /* model(suspension): stopUntil.restoreSignalMask #42fb1432 */
    :: else
    fi;
    done = false
}

proctype Thread() {
    bool done;
    bool saved;
    byte now;

    /* enterRoutine: every signal is blocked from the start, so it parks
     * without blocking any. */
    changeAtZero(0, OUTSIDE_ROUTINE, done); /* model(suspension): enterRoutine.leaveRoutine #d620b616 */
    do
    :: done -> break
    :: !done ->
        parkWithSignalsBlocked(T_RUNS, now);
        changeAtZero(0, OUTSIDE_ROUTINE, done)
    od;
    done = false;
    atomic { T_RUNS -> everySignalBlocked = false } /* model(suspension): enterRoutine.restoreSignalMask #1834b665 */

    PROGRAM_STEP;

    /* WaitForSingleObject on the event: suspendableWait until it is set. */
    do
    :: atomic { T_RUNS && event -> break }
    :: atomic { T_RUNS && !event -> skip } ->
        stopUntil(WAITING, 0, done, now); /* model(suspension): sleep.enterWait #f0ac913a */
        atomic {
            T_RUNS ->
            if
            :: !event -> queuedOnEvent = true /* model(suspension): sleep.futexWait #48c51646 */
            :: else
            fi
        }
        queuedOnEvent == false;
        changeAtZero(0, WAITING, done); /* model(suspension): sleep.leaveWait #b8f726e0 */
        if
        :: done -> done = false
        :: else ->
            /* The wake it may hold is handed on here; nothing else waits
             * on this event, so it is left out. */
            stopUntil(0, WAITING, done, now)
        fi
    od;

    PROGRAM_STEP;

    /* A DeferSuspension zone around a lock that S1's resume also takes. */
    atomic { T_RUNS && !zoneLockHeld -> deferDepth++; zoneLockHeld = true } /* model(suspension): DeferSuspension.open #8396ee35 */
    atomic { T_RUNS -> zoneLockHeld = false; deferDepth-- } /* model(suspension): DeferSuspension.close #1f5cb291 */
    if
    :: atomic { T_RUNS && HAS(state, STOP_DEFERRED) -> saved = everySignalBlocked; everySignalBlocked = true } ->
        changeAtZero(0, STOP_DEFERRED, done); /* model(suspension): DeferSuspension.clearDeferredStop #b005adef */
        do
        :: done -> break
        :: !done ->
            parkWithSignalsBlocked(T_RUNS, now);
            changeAtZero(0, STOP_DEFERRED, done)
        od;
        done = false;
        atomic {
            T_RUNS ->
            if
            :: maskSaved -> everySignalBlocked = savedMaskBlocksAll
            :: else -> everySignalBlocked = saved
            fi;
            maskSaved = false; savedMaskBlocksAll = false; saved = false
        }
    :: atomic { T_RUNS && !HAS(state, STOP_DEFERRED) -> skip }
    fi;

    PROGRAM_STEP;

    /* finish */
    atomic { T_RUNS -> everySignalBlocked = true } /* model(suspension): finish.blockEverySignal #6e9a94e9 */
    changeAtZero(OUTSIDE_ROUTINE, 0, done); /* model(suspension): finish.enterExit #1ce3f288 */
    do
    :: done -> break
    :: !done ->
        parkWithSignalsBlocked(T_RUNS, now);
        changeAtZero(OUTSIDE_ROUTINE, 0, done)
    od;
    done = false;
    changeAtZero(ENDED, 0, done); /* model(suspension): finish.end #54b98b52 */
    do
    :: done -> break
    :: !done ->
        parkWithSignalsBlocked(T_RUNS, now);
        changeAtZero(ENDED, 0, done)
    od;
    lives = false
}

/* SuspendableThread::onSuspendSignal, run on T whenever the signal is
 * delivered. It runs with every signal blocked. */
active proctype Handler() {
    bool interruptedMaskBlocksAll;
    bool blockAfterReturn;
    byte seen;
    byte now;

end:
    do
    :: atomic {
           signalsQueued > 0 && !everySignalBlocked && !inHandler ->
           signalsQueued--; inHandler = true; /* model(suspension): onSuspendSignal #e842d8ca */
           interruptedMaskBlocksAll = everySignalBlocked; everySignalBlocked = true;
           /* A futex wait that the signal interrupts returns early. */
           queuedOnEvent = false; queuedOnState = false;
           seen = state
       }
        if
#ifndef FAULT_WAITER_STOPPED_BY_WAKE_ALONE
        /* Waiting is no reason to leave the thread be: a handler of the
         * program's may hold it inside its wait. */
        :: HAS(seen, OUTSIDE_ROUTINE | STOP_DEFERRED | PARKED) || COUNT(seen) == 0 -> skip
#else
        :: HAS(seen, STOPS_BY_ITSELF | PARKED) || COUNT(seen) == 0 -> skip
#endif
        :: else ->
            if
#ifndef FAULT_HANDLER_IGNORES_ZONE
            :: deferDepth > 0 ->
                atomic {
                    if
                    :: COUNT(state) > 0 -> /* model(suspension): onSuspendSignal.noteDeferredStop #ccdc28cf */
                        state = state | STOP_DEFERRED;
                        /* blockEverySignalAfterHandler */
                        savedMaskBlocksAll = interruptedMaskBlocksAll; maskSaved = true;
                        blockAfterReturn = true
                    :: else
                    fi
                }
            :: deferDepth == 0 -> parkWithSignalsBlocked(true, now)
#else
            :: true -> parkWithSignalsBlocked(true, now)
#endif
            fi
        fi;
        atomic {
            everySignalBlocked = interruptedMaskBlocksAll || blockAfterReturn;
            interruptedMaskBlocksAll = false; blockAfterReturn = false; seen = 0;
            inHandler = false
        }
    od
}

/* A signal of the program's, delivered to T inside its layer wait: its
 * handler runs on top of the wait, which stays marked Waiting, and holds T
 * there until S1's SuspendThread has returned. It may block every signal
 * while it runs (its sa_mask); the kernel restores T's mask as it returns. */
active proctype ProgramHandlerInWait() {
    bool interruptedMaskBlocksAll;

end:
    atomic {
        HAS(state, WAITING) && !everySignalBlocked && !inHandler && !inProgramHandler ->
        inProgramHandler = true;
        /* A futex wait that the signal interrupts returns early. */
        queuedOnEvent = false;
        interruptedMaskBlocksAll = everySignalBlocked;
        if
        :: everySignalBlocked = true
        :: skip
        fi
    }
    PROGRAM_HANDLER_STEP;
    programHandlerMayReturn;
    PROGRAM_HANDLER_STEP;
    atomic {
        TOP_RUNS ->
        everySignalBlocked = interruptedMaskBlocksAll;
        interruptedMaskBlocksAll = false;
        inProgramHandler = false
    }
}

/* A handler of the program's own may run on T whenever T has signals
 * unblocked and is not in the suspend handler; it must never run while T
 * is suspended or parked. The monitor's guard holds only on a violation, so
 * it never hides a blocked system from the end-state check. */
active proctype ProgramHandler() {
end:
    atomic {
        lives && !everySignalBlocked && !inHandler && (promised > 0 || HAS(state, PARKED)) ->
        assert(false)
    }
}

/* ThreadSuspension::resume and lowerCount. */
inline resumeThread(counted) {
    atomic {
        before = state;
        assert(COUNT(state) > 0);
#ifndef FAULT_WAKE_BEFORE_LOWER
        state--; /* model(suspension): lowerCount.lower #235d8b1b */
        if :: counted -> promised--; counted = false :: else fi
#endif
    }
    if
    :: COUNT(before) == 1 && HAS(before, PARKED) ->
        queuedOnState = false /* model(suspension): lowerCount.futexWake #db1076c2 */
    :: else
    fi;
#ifdef FAULT_WAKE_BEFORE_LOWER
    atomic { state--; if :: counted -> promised--; counted = false :: else fi };
#endif
    before = 0
}

/* ThreadSuspension::suspend with bringToStop; stopped is true unless the
 * call was refused, counted only if it returned with the thread stopped.
 * refused: a send of the signal failed, and the raise must be taken back. */
inline suspendThread(stopped, counted) {
    atomic {
        before = state;
        if
        :: HAS(state, ENDED) || COUNT(state) == MAX_COUNT -> stopped = false /* model(suspension): raise.refused #a3eb2b06 */
        :: else -> state++; stopped = true; assert(COUNT(state) <= MAX_COUNT) /* model(suspension): raise #b0601157 */
        fi
    }
    if
    :: stopped ->
        /* Only the suspension that raised the count from zero signals a
         * running thread; a later one waits for the same stop. */
        signalled = !HAS(before, STOPS_BY_ITSELF | PARKED);
        if
        :: signalled && COUNT(before) == 0 ->
            if
            :: signalsQueued++ /* model(suspension): bringToStop.sendSuspendSignal #bec0634c */
            :: refused = true
            fi
        :: else
        fi;
        do
        :: refused -> break
        :: atomic { !refused && (COUNT(state) == 0 || HAS(state, PARKED | OUTSIDE_ROUTINE)) -> promised++; counted = true; break } /* model(suspension): bringToStop.stopped #4b5c6847 */
        :: atomic {
               !refused && !(COUNT(state) == 0 || HAS(state, PARKED | OUTSIDE_ROUTINE)) && HAS(state, WAITING) && queuedOnEvent ->
               queuedOnEvent = false /* model(suspension): bringToStop.futexWakeThread #544b7506 */
           }
#ifndef FAULT_WAITER_STOPPED_BY_WAKE_ALONE
        :: atomic {
               !refused && !(COUNT(state) == 0 || HAS(state, PARKED | OUTSIDE_ROUTINE)) && HAS(state, WAITING) && !signalled ->
               if
               :: signalsQueued++; signalled = true /* model(suspension): bringToStop.heldOutsideItsWait #83aac3e7 */
               :: refused = true
               fi
           }
#endif
        :: atomic {
               !refused && !(COUNT(state) == 0 || HAS(state, PARKED | OUTSIDE_ROUTINE)) &&
               (signalled || !HAS(state, WAITING)) && !HAS(state, STOP_DEFERRED) &&
               everySignalBlocked && lives -> break /* model(suspension): bringToStop.signalBlocked #8f60fbb8 */
           }
        od;
        before = 0; signalled = false;
        if
        :: refused ->
            /* The signal could not be sent: the raise is taken back, as a
             * resume would, and the call is refused. */
#ifndef FAULT_REFUSAL_KEEPS_COUNT
            resumeThread(counted);
#endif
            stopped = false; refused = false
        :: else
        fi
    :: else -> before = 0
    fi
}

proctype S1() {
    byte before;
    bool signalled;
    bool refused;
    bool stopped;
    bool counted;

    suspendThread(stopped, counted);
    /* Lets a handler of the program's that holds T return, as the test lets
     * its busy handler return once the suspension is over. */
    programHandlerMayReturn = true;
    /* Sets T's event, as thread A releases the section B waits for. */
    atomic { event = true; queuedOnEvent = false }
    if
    :: stopped ->
        /* ResumeThread takes the count lock that T's zone also takes. */
        atomic { !zoneLockHeld -> zoneLockHeld = true };
        resumeThread(counted);
        zoneLockHeld = false
    :: else
    fi
}

proctype S2() {
    byte before;
    bool signalled;
    bool refused;
    bool first;
    bool firstCounted;
    bool second;
    bool secondCounted;

    suspendThread(first, firstCounted);
    suspendThread(second, secondCounted);
    if :: second -> resumeThread(secondCounted) :: else fi;
    if :: first -> resumeThread(firstCounted) :: else fi
}

/* CreateThread, with or without CREATE_SUSPENDED; a thread created
 * suspended is resumed by its creator, at any time. */
init {
    byte before;
    bool createdSuspended;
    bool counted;  /* the creator's own count promises no stop */

    atomic {
        if
        :: skip
        :: state = state + 1; createdSuspended = true /* model(suspension): SuspendState.createSuspended #738d95a1 */
        fi;
        run Thread();
        run S1();
        run S2()
    }
    if
    :: createdSuspended -> resumeThread(counted)
    :: else
    fi
}
