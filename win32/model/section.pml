/*
 * The free-on-release critical section (FreeOnReleaseLock in
 * win32/src/section_locks.h) and the suspension of one of its waiters
 * (suspendableWait and leaveWait in win32/src/suspension.cpp), as a Promela
 * model that spin checks exhaustively.
 *
 * What is modelled. Three threads enter and leave one section twice each.
 * Every atomic step of enter (tryAcquire, an optional bounded spin, the nap,
 * marking the word, registering in the sleeper count, the registered sleep,
 * taking the word marked or not) and of release (the exchange, the wake) is a
 * step of its own, so spin tries every interleaving of them. A fourth
 * process suspends thread 0 twice, each time at any point, and resumes it:
 * at once, or only after the other threads have finished, which is how a
 * section that a suspended waiter would block shows up as a deadlock.
 *
 * The lock word holds the same three values as in the code, free, taken
 * and taken marked, so a futex wait here compares what the code's does. The
 * count of changes of hands in the owner word and the spin's count of looks
 * only steer which of spin, nap and registered sleep a thread chooses, and
 * the model lets it take any of them. The spin is modelled by its looks,
 * each of which takes a free word unmarked as tryAcquire does; which of nap,
 * no nap or registered sleep follows depends on timing and on what the spin
 * saw, and the nap, which may end at once, covers all three.
 *
 * The futex is modelled by what the kernel promises: a wait compares the
 * word and joins the queue in one step; a wake takes up to n threads out of
 * the queue, any of them; a napper never joins the queue, so no wake reaches
 * it, and its nap may end at any time. A waiter may come back without a wake
 * (a signal, a spurious return) a bounded number of times in all, so that
 * a thread left asleep for good still shows up as a blocked process.
 *
 * Memory order. spin runs every step in one total order. Among the code's
 * atomics that order is theirs: every atomic operation of the protocol, on
 * the lock word, the sleeper count and the suspended thread's state word, is
 * sequentially consistent. Two places need more, and each is a step of its
 * own here. The kernel's compare is no atomic of the code's: the sleeper's
 * count reaches the others before that compare only because the sleeper
 * looks at the word again after counting itself (acquireContended.recheck;
 * FAULT_COUNT_AFTER_COMPARE takes the look away, and lets the count arrive
 * after the compare, as a weakly ordered processor may). And the hand-on
 * check after a wake sees the word that the waking release freed only
 * because the kernel's wake orders the waker's stores before the woken
 * thread's loads (sleep.handOnCheck; FAULT_UNORDERED_HAND_ON_CHECK lets it
 * see the word as it was when the thread went to sleep).
 *
 * The relaxed operations need no order for what is proved here: the plain
 * stores made while __libc_single_threaded says no other thread exists,
 * which creating a thread orders before anything the new thread does; and
 * the owner word (OwnerWord in owner_word.h), which only an owner writes,
 * and which other threads read only to learn that they are not the owner,
 * which no value of it can tell them wrongly, and for its count of changes
 * of hands, which steers only whether a waiter spins on, naps or sleeps. The
 * owner word is left out of the model; the lock word's steps order the
 * hand-overs.
 *
 * The claim. A spinner whose patience is spent may claim the section (one
 * claim at a time); while the claim stands, tryAcquire sends a newcomer to
 * the contended path, and a thread that sees the word free leaves it to the
 * claimer for a bounded hold-back, which the model leaves to chance: it may
 * take the word at any sighting, and then may withdraw the claim, as the
 * code does when the claim is its own or stale. The claimer withdraws its
 * claim before it naps or sleeps. A claim sets no ghost debt (owes): a
 * suspended claimer must hold nobody back, and the suspender may keep it
 * suspended until the others are through, so a claim honoured for ever
 * (FAULT_CLAIM_HOLDS_FOREVER) shows up as a blocked system. The claim is a
 * relaxed hint in the code: it steers who takes a free word, never whether
 * two threads can hold it, so the order the model gives it proves nothing
 * the code relies on beyond that. A waiter may claim in its first spin
 * or after a nap or a sleep, and a claimer back from a sleep takes the word
 * marked for the sleepers still registered, like any thread back from one.
 *
 * Which check covers each order. The two kernel-ordered steps above are
 * this model's: its fault switches stand for them. The orders among the
 * code's atomics are the memory-order check's (win32/check/, under Relacy):
 * the take's and the release's, which order a section's data between
 * owners, the hand-on rule under weak orders, and the claim's, which orders
 * nothing the code relies on. The kernel's barriers are taken as documented
 * by both. What neither can show is told at the top of
 * win32/check/memory_order_check.cpp.
 *
 * Not proved: more threads, rounds or suspensions than these; the spin's
 * timing and the nap's length, which the model leaves to chance; and any
 * order weaker than the one above, which is the memory-order check's.
 *
 * Properties. Mutual exclusion and a sleeper count that never underflows are
 * assertions. No lost wake-up is the absence of invalid end states: every
 * thread ends only by finishing its rounds, so a thread left asleep in front
 * of a free section with nobody left to release it blocks the whole system,
 * which spin reports. A thread suspended while it owns the section (or
 * while it has freed the word but not yet woken a sleeper) blocks the others
 * as on Windows, and so does one stopped by a signal just after it came back
 * from its sleep, before it has taken the word or slept again (it may hold
 * the release's only wake); the suspender then resumes it without waiting
 * for them.
 *
 * Each step carries a tag, model(section): <name> #<hash>, naming the code it
 * stands for and hashing that code as it was when the step was last looked
 * at against it; scripts/check-models compares the tags here with those in
 * the code, and the hashes with the code's own, and its --accept records a
 * step's hash anew once the step has been looked at again.
 *
 * Switches (spin -D...):
 *   SPIN_STEPS=n      enter spins up to n looks, each taking a free word,
 *                     before it naps or sleeps (0: no spin)
 *   NO_SUSPENDER_WAKE the suspender does not wake a waiting target out of its
 *                     futex wait (the thread then parks only once something
 *                     else wakes it)
 * Planted faults, each of which must give a counter-example:
 *   FAULT_RELEASE_SKIPS_WAKE   release does not wake though the word was marked
 *   FAULT_UNCOUNTED_SLEEP      a sleeper leaves the count before its wait
 *   FAULT_TAKE_UNMARKED        a thread back from its sleep takes the word
 *                              unmarked though others are registered
 *   FAULT_NO_HAND_ON           a suspended waiter does not hand its wake on
 *   FAULT_COUNT_AFTER_COMPARE  a sleeper does not look at the word again after
 *                              counting itself, and its count reaches the
 *                              others only after the kernel's compare
 *   FAULT_UNORDERED_HAND_ON_CHECK
 *                              the hand-on check may see the word as it was
 *                              before the wake, as without the kernel's
 *                              ordering of a wake
 *   FAULT_SLEEP_ON_FREE        a waiter marks and sleeps on a word it saw free
 *   FAULT_CLAIM_HOLDS_FOREVER  a thread that finds a free section claimed by
 *                              another waits until the claim is withdrawn,
 *                              rather than for a bounded hold-back
 */

#ifndef THREADS
#define THREADS 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef SPIN_STEPS
#define SPIN_STEPS 2
#endif
#ifndef SUSPENSIONS
#define SUSPENSIONS 2
#endif
#ifdef FAULT_SLEEP_ON_FREE
#define SLEEPS_ON_FREE true
#else
#define SLEEPS_ON_FREE false
#endif
/* Returns from a futex wait that no wake caused, across all threads. */
#ifndef SPURIOUS_RETURNS
#define SPURIOUS_RETURNS 1
#endif

/* The lock word's states, as kFree, kTaken and kTakenMarked. */
#define FREE 0
#define TAKEN 1
#define MARKED 2

#define SUSPENDED 0 /* the thread that is suspended and resumed */

byte word = FREE;
byte sleepers = 0;
bool claimed = false;  /* the claim bit beside the sleeper count */
byte inSection = 0;  /* ghost: threads between acquiring and releasing */
bool queued[THREADS];  /* the kernel's queue of waiters on the word */
byte spurious = SPURIOUS_RETURNS;
byte finished = 0;  /* threads other than SUSPENDED that ended */

/* The suspended thread's side of its state word. */
byte count = 0;  /* its suspend count */
bool waiting = false;  /* Waiting (with Napping for a nap) */
bool parked = false;  /* Parked */
/* ghost: it owns the section, has a release's wake still to do, or is back
 * from a wait that may have taken the only wake and has neither taken the
 * word nor gone back to sleep. Suspended in any of these, it keeps the others
 * waiting as it would on Windows, so the suspender does not hold it. */
bool owes = false;

/* A thread runs its own code only while its count is zero. Only thread 0 is
 * ever suspended; inside a layer wait (waiting set) it runs regardless, as the
 * layer checks the count itself there. */
#define RUNS(id) (id != SUSPENDED || count == 0)

/* Thread 0 owns the section, or owes a sleeper the release's wake. */
inline took(id) {
    if :: id == SUSPENDED -> owes = true :: else fi
}

inline paid(id) {
    if :: id == SUSPENDED -> owes = false :: else fi
}

/* futexWake(word, 1): takes any one waiter out of the queue. */
inline futexWakeOne() {
    atomic {
        if
        :: queued[0] -> queued[0] = false
        :: queued[1] -> queued[1] = false
        :: queued[2] -> queued[2] = false
        :: else -> skip
        fi
    }
}

/* suspendableWait / suspendableNap up to the futex call: settle() sets
 * Waiting only at count zero, parking first (the guard). */
inline enterWait(id) {
    atomic { RUNS(id) -> if :: id == SUSPENDED -> waiting = true :: else fi } /* model(section): sleep.enterWait #f0ac913a */
}

/* leaveWait: a thread whose count is above zero hands on the wake that may
 * have ended its wait (mayHoldTheOnlyWake), parks, and looks again. */
inline leaveWait(id, mayHoldTheOnlyWake) {
    if
    :: id == SUSPENDED ->
        do
        :: atomic {
               count == 0 -> waiting = false; /* model(section): sleep.leaveWait #b8f726e0 */
               /* Back in its own code, it may hold the only wake until it
                * takes the word or sleeps again; suspended there, it blocks
                * the sleepers as an owner would. */
               if :: mayHoldTheOnlyWake -> owes = true :: else fi;
               break
           }
        :: count > 0 ->
#ifndef FAULT_NO_HAND_ON
            /* A word still marked is woken by its next release. The kernel's
             * wake orders the release's exchange before this look. */
#ifndef FAULT_UNORDERED_HAND_ON_CHECK
            if
            :: mayHoldTheOnlyWake && word != MARKED -> /* model(section): sleep.handOnCheck #dd60c82c */
                futexWakeOne() /* model(section): sleep.handOn #4478dcfa */
            :: else
            fi;
#else
            if
            :: mayHoldTheOnlyWake && word != MARKED -> futexWakeOne()
            :: mayHoldTheOnlyWake -> skip /* the word as it slept on it: marked */
            :: else
            fi;
#endif
#endif
            parked = true; /* model(section): sleep.park #f9bd9974 */
            count == 0;
            parked = false
        od
    :: else
    fi
}

/* suspendableWait(word_, kTakenMarked, never): the kernel enqueues the
 * thread only if the word is still marked. */
inline suspendableWait(id) {
    enterWait(id);
    atomic {
        if
        :: word == MARKED -> queued[id] = true; paid(id) /* model(section): sleep.futexWait #48c51646 */
        :: else
        fi
    }
#ifdef FAULT_COUNT_AFTER_COMPARE
    /* The count's increment reaches the other threads only now. */
    sleepers++;
#endif
    if
    :: !queued[id]
    :: atomic { spurious > 0 -> spurious--; queued[id] = false }
    fi;
    leaveWait(id, true)
}

/* suspendableNap(word_, taken, nextNapEnd()): no release wakes it, and it
 * ends at any time. */
inline suspendableNap(id) {
    enterWait(id);
    skip; /* model(section): sleep.futexNap #668c822f */
    leaveWait(id, false)
}

proctype Thread(byte id) {
    byte round = 0;
    byte seen;
    byte marked;
    byte spun;
    bool mine = false;  /* this thread's claim stands, as far as it knows */

    do
    :: round == ROUNDS -> break
    :: round < ROUNDS ->
        /* tryAcquire: a claim sends the newcomer to the contended path;
         * otherwise compare-and-swap free -> taken. */
        atomic { RUNS(id) -> seen = claimed } /* model(section): tryAcquire.claimed #925095f8 */
        if
        :: seen ->
            seen = 0
        :: else ->
            atomic {
                RUNS(id) ->
                if
                :: word == FREE -> word = TAKEN; took(id); goto acquired /* model(section): tryAcquire.cas #42aa116a */
                :: else
                fi
            }
        fi;
        /* acquireContended: the waiter's decisions (section_policy.h), each
         * made on a load of the word. */
#if SPIN_STEPS > 0
        /* A bounded spin: each look reads the word and takes it when it sees
         * it free, unmarked, as tryAcquire does. The code's load and
         * compare-and-swap are one step here: a failed attempt changes
         * nothing, so this adds no behaviour that a later tryAcquire does
         * not already have; it is here to mirror the code. */
        do
        :: spun == SPIN_STEPS -> break
        :: spun < SPIN_STEPS ->
            spun++;
            atomic {
                RUNS(id) ->
                if
                :: !claimed -> claimed = true; mine = true /* model(section): acquireContended.claim #9b5fa60d */
                :: true
                fi
            }
#ifdef FAULT_CLAIM_HOLDS_FOREVER
            atomic { RUNS(id) -> mine || !claimed }
#endif
            atomic {
                RUNS(id) ->
                if
                :: word == FREE -> word = TAKEN; took(id); spun = 0; goto taken /* model(section): acquireContended.take #9d0933f8 */
                :: else
                fi
            }
        :: break
        od;
        spun = 0;
#endif
        /* A claimer withdraws its claim before it naps or sleeps. */
        if
        :: mine -> atomic { RUNS(id) -> claimed = false; mine = false } /* model(section): acquireContended.withdraw #3f7bdaef */
        :: else
        fi;
        /* At most one nap, and only on a word seen taken. It may end at once,
         * which covers a waiter that skips it (as after a spin that saw one
         * long hold). After it, a free word is taken and a taken one slept
         * on. */
        atomic { RUNS(id) -> seen = word } /* model(section): acquireContended.load #22d633f2 */
        if
        :: seen != FREE -> suspendableNap(id)
        :: else
        fi;
        atomic { RUNS(id) -> seen = word } /* model(section): acquireContended.load #22d633f2 */
        do
        :: seen == FREE ->
            /* Marked only if others are still registered; the count is read
             * before the compare-and-swap, in a step of its own. */
            atomic { RUNS(id) -> marked = (sleepers > 0) } /* model(section): acquireContended.readSleepers #9d0933f8 */
#ifdef FAULT_TAKE_UNMARKED
            marked = false;
#endif
#ifdef FAULT_CLAIM_HOLDS_FOREVER
            atomic { RUNS(id) -> mine || !claimed }
#endif
            atomic {
                RUNS(id) ->
                if
                :: word == FREE -> /* model(section): acquireContended.take #9d0933f8 */
                    if
                    :: marked -> word = MARKED
                    :: else -> word = TAKEN
                    fi;
                    took(id);
                    goto taken
                :: else -> seen = word; marked = false
                fi
            }
        :: seen != FREE && !mine ->
            /* Back from a nap or a sleep with its patience spent, a waiter
             * claims the section, if no claim stands, and looks again. */
            atomic {
                RUNS(id) ->
                if
                :: !claimed -> claimed = true; mine = true /* model(section): acquireContended.claim #9b5fa60d */
                :: else
                fi;
                seen = word
            }
        :: seen != FREE || SLEEPS_ON_FREE ->
            /* A claimer withdraws its claim before it sleeps again. */
            if
            :: mine -> atomic { RUNS(id) -> claimed = false; mine = false } /* model(section): acquireContended.withdraw #3f7bdaef */
            :: else
            fi;
            /* The mark compares the word with what the thread saw. */
            if
            :: seen == MARKED
            :: seen != MARKED ->
                atomic {
                    RUNS(id) ->
                    if
                    :: word == seen -> word = MARKED; seen = MARKED /* model(section): acquireContended.mark #a0adc62a */
                    :: else -> seen = word
                    fi
                }
            fi;
            if
            :: seen != FREE ->
                /* Registered, asleep if the word is still marked, back. */
#ifndef FAULT_COUNT_AFTER_COMPARE
                atomic { RUNS(id) -> sleepers++ } /* model(section): acquireContended.register #cd499056 */
#ifdef FAULT_UNCOUNTED_SLEEP
                atomic { RUNS(id) -> assert(sleepers > 0); sleepers-- }
#endif
                atomic { RUNS(id) -> seen = word } /* model(section): acquireContended.recheck #794b5895 */
                if
                :: seen == MARKED -> suspendableWait(id)
                :: else
                fi;
#else
                suspendableWait(id);
#endif
#ifndef FAULT_UNCOUNTED_SLEEP
                atomic { RUNS(id) -> assert(sleepers > 0); sleepers-- } /* model(section): acquireContended.unregister #21e3bf84 */
#endif
                atomic { RUNS(id) -> seen = word }
            :: else
            fi
        od;
taken:
        /* A taker withdraws a claim that is its own or that it found stale;
         * the model lets any taker withdraw a standing claim, or not. */
        if
        :: mine || claimed -> atomic { RUNS(id) -> claimed = false; mine = false } /* model(section): acquireContended.withdraw #3f7bdaef */
        :: true -> mine = false
        fi;
acquired:
        /* What the enter saw is dead from here on; forgetting it keeps
         * states that differ only in it from counting twice. */
        atomic { RUNS(id) -> inSection++; assert(inSection == 1); seen = 0; marked = false }
        atomic { RUNS(id) -> inSection-- }
        /* release: one exchange, then a wake only if the word was marked. */
        atomic {
            RUNS(id) -> seen = word; word = FREE; /* model(section): release.exchange #d2e3233e */
            if :: seen != MARKED -> paid(id) :: else fi
        }
        if
        :: seen == MARKED ->
#ifndef FAULT_RELEASE_SKIPS_WAKE
            atomic { RUNS(id) -> futexWakeOne() } /* model(section): release.wake #4f57fb9a */
#endif
            paid(id)
        :: else
        fi;
        seen = 0;
        round++
    od;
    if
    :: id != SUSPENDED -> finished++
    :: else
    fi
}

/* SuspendThread and, later, ResumeThread on thread 0, SUSPENSIONS times. */
proctype Suspender() {
    byte suspensions = 0;
    bool sawWaiting;
    bool blocksOthers;

    do
    :: suspensions == SUSPENSIONS -> break
    :: suspensions < SUSPENSIONS ->
        suspensions++;
        atomic { count++; sawWaiting = waiting; blocksOthers = owes } /* model(section): raise #b0601157 */
#ifndef NO_SUSPENDER_WAKE
        /* A waiting target is woken out of its futex wait, again and
         * again, until it has parked. */
        if
        :: sawWaiting ->
            do
            :: parked -> break
            :: atomic { queued[SUSPENDED] -> queued[SUSPENDED] = false } /* model(section): bringToStop.futexWakeThread #544b7506 */
            od
        :: else
        fi;
#endif
        /* Resumed at any time, or held until the others are through where
         * that cannot be what keeps them waiting. */
        if
        :: skip
        :: !blocksOthers -> finished == THREADS - 1
        fi;
        atomic { count--; sawWaiting = false; blocksOthers = false } /* model(section): lowerCount.lower #235d8b1b */
    od
}

init {
    assert(THREADS == 3);  /* futexWakeOne names each thread's queue entry */
    atomic {
        byte i = 0;
        do
        :: i < THREADS -> run Thread(i); i++
        :: else -> break
        od;
        run Suspender()
    }
}
