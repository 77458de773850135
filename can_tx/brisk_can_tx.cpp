// brisk_can_tx: sends the CAN messages of a message description file on
// channel 0 or 1, each after its own delay, once or over and over until
// SIGINT or SIGTERM stops it. Frames arriving on the channel meanwhile are
// kept in a bounded queue.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "can_msg.h"
#include "libcan.h"
#include "parser.h"
#include "std_fds.h"
#include "tx_logic.h"

// ------------------------------------------------------------ global state ----

int CAN_Dev = 0;                  // selected channel (0 or 1)
bool CAN_ValidDev = false;        // a channel option was given
bool CAN_OpenedDev = false;       // the channel is open and is closed at exit
bool loop = true;                 // repeat the list until stopped
CAN_MSG_TX_LIST* List = nullptr;  // the parsed messages, owned by main's parser
_CAN_MSG CAN_Buffer;              // frame buffer of the receive thread
sem_t CAN_Mutex;                  // guards CAN_MessageQueue and CAN_DroppedMessages
std::deque<CCANMessage> CAN_MessageQueue;  // received messages, in arrival order
uint64_t CAN_DroppedMessages = 0;          // received beyond the queue's bound

// A stop request from SIGINT or SIGTERM: the handler sets the flag and wakes
// the main thread through the pipe; the main thread ends the program. Should
// the main thread be held up inside a send that the device does not take, or
// inside a write to an output that nobody reads, the stop watcher ends the
// program in its place after a short grace time. Should even that be held up
// (an output stuck under a lock), the stop deadline ends the process.
static std::atomic<int> CAN_StopRequested{0};  // lock-free: safe in the handler
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");
static int CAN_WakePipe[2] = {-1, -1};
static sem_t CAN_StopSignal;                 // posted by the handler for the watcher
static std::atomic<int> CAN_Exiting{0};      // 1 once a thread has begun do_exit
constexpr long kStopGraceMs = 250;
constexpr long kStopDeadlineMs = 1000;
// How long the closing line waits for a thread that is inside a write to
// standard output before it is left out.
constexpr int kStdoutLockTries = 10;
constexpr long kStdoutLockPauseNs = 5 * 1000000;

[[noreturn]] void do_exit(int status);

void signal_handler(int) {
    int saved_errno = errno;
    CAN_StopRequested = 1;
    if (CAN_WakePipe[1] >= 0) {
        char byte = 1;
        ssize_t written = write(CAN_WakePipe[1], &byte, 1);
        (void)written;  // a full pipe already wakes the main thread
    }
    sem_post(&CAN_StopSignal);
    errno = saved_errno;
}

static bool stop_requested() { return CAN_StopRequested != 0; }

// SIGALRM after a stop request: the stop has taken too long.
static void stop_deadline_passed(int) { _exit(0); }

static void* stop_watcher(void*) {
    while (sem_wait(&CAN_StopSignal) != 0) {
    }
    struct itimerval deadline;
    std::memset(&deadline, 0, sizeof deadline);
    deadline.it_value.tv_sec = kStopDeadlineMs / 1000;
    deadline.it_value.tv_usec = (kStopDeadlineMs % 1000) * 1000;
    setitimer(ITIMER_REAL, &deadline, nullptr);
    struct timespec grace = {0, kStopGraceMs * 1000000};
    while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    // Still running: the main thread is stuck in a send.
    do_exit(0);
}

void init() {
    if (pipe2(CAN_WakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        CAN_WakePipe[0] = CAN_WakePipe[1] = -1;
    }
    sem_init(&CAN_StopSignal, 0, 0);
    // The watcher starts with the stop signals blocked, so that their handler
    // runs on the main thread (or a library thread that blocks them too).
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, stop_watcher, nullptr) == 0) pthread_detach(watcher);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    struct sigaction deadline;
    std::memset(&deadline, 0, sizeof deadline);
    deadline.sa_handler = stop_deadline_passed;
    sigemptyset(&deadline.sa_mask);
    sigaction(SIGALRM, &deadline, nullptr);
}

static tx_time_ns monotonic_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<tx_time_ns>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps until the deadline (forever for a negative one). Answers false when
// a stop was requested before or during the sleep.
static bool sleep_until(tx_time_ns deadline) {
    for (;;) {
        if (stop_requested()) return false;
        struct timespec timeout;
        struct timespec* timeout_ptr = nullptr;
        if (deadline >= 0) {
            tx_time_ns left = time_left(monotonic_now(), deadline);
            if (left == 0) return true;
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
            timeout_ptr = &timeout;
        }
        struct pollfd wake = {CAN_WakePipe[0], POLLIN, 0};
        if (CAN_WakePipe[0] < 0) {
            // No pipe: signals still interrupt the wait.
            ppoll(nullptr, 0, timeout_ptr, nullptr);
        } else {
            ppoll(&wake, 1, timeout_ptr, nullptr);
        }
    }
}

void CAN_Data(unsigned char* frame, unsigned short length) {
    (void)length;  // always one 16-byte frame
    _CAN_MSG received;
    std::memcpy(&received, frame, sizeof received);
    CCANMessage message;
    message.setData(received);
    while (sem_wait(&CAN_Mutex) != 0 && errno == EINTR) {
    }
    queue_received(CAN_MessageQueue, message, kReceiveQueueBound, CAN_DroppedMessages);
    sem_post(&CAN_Mutex);
}

// Sends the list on a schedule of absolute deadlines: each message is due its
// delay after the previous message's deadline. Answers 0.
int write_loop() {
    tx_time_ns deadline = monotonic_now();
    for (;;) {
        if (List->empty()) {
            if (!loop) return 0;
            sleep_until(-1);  // nothing to send: wait for the stop
            return 0;
        }
        for (const CAN_MSG_TX& message : *List) {
            deadline = next_deadline(deadline, message.delay);
            if (!sleep_until(deadline)) return 0;
            libcanWrite(CAN_Dev, &message);
        }
        if (!loop) return 0;
    }
}

// The closing line of a stopped program, written only if it can be written
// at once: not while another thread is inside a write to standard output
// (stuck there, since a stop was requested), not when the descriptor would
// make the write wait (a pipe that nobody reads, a stopped terminal).
static void write_closing_line_at_once(int status) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "brisk_can_tx: finished (%d).\n\n", status);
    if (length <= 0) return;
    bool locked = false;
    for (int i = 0; i < kStdoutLockTries && !locked; ++i) {
        locked = ftrylockfile(stdout) == 0;
        if (!locked) {
            struct timespec pause = {0, kStdoutLockPauseNs};
            nanosleep(&pause, nullptr);
        }
    }
    if (!locked) return;
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    // Bytes still in the stream's buffer would have to go first.
    if (__fpending(stdout) == 0 && poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
        ssize_t written = write(STDOUT_FILENO, line, static_cast<size_t>(length));
        (void)written;  // nothing more can be done about a lost closing line
    }
    funlockfile(stdout);
}

void do_exit(int status) {
    int expected = 0;
    if (!CAN_Exiting.compare_exchange_strong(expected, 1)) {
        // The other thread is ending the program.
        for (;;) pause();
    }
    if (CAN_OpenedDev) {
        libcanClose(CAN_Dev);
        CAN_OpenedDev = false;
    }
    if (stop_requested()) {
        write_closing_line_at_once(status);
    } else {
        std::printf("brisk_can_tx: finished (%d).\n\n", status);
        std::fflush(stdout);
        std::fflush(stderr);
    }
    // Without running destructors: the main thread may still be inside a send.
    _exit(status);
}

// The text, ": " and the system's text for the error number, as perror writes.
static void report_error(const char* text, int error) {
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(error));
}

int main(int argc, char** argv) {
    // Before anything is opened: the wake-up pipe, the file and the device
    // must not take the numbers of standard input, output or error.
    if (!ensure_std_fds()) return errno != 0 ? errno : EBADF;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    parser messageParser;
    int error = 0;
    init();
    loop = true;

    tx_settings settings;
    for (int i = 1; i < argc; ++i) {
        tx_argument kind = classify_argument(argv[i]);
        apply_argument(settings, kind, argv[i]);
        if (kind == tx_argument::help) {
            std::fputs(kUsageText, stdout);
        } else if (kind == tx_argument::unknown) {
            std::puts(kUnknownArgument);
        }
    }
    CAN_Dev = settings.channel;
    CAN_ValidDev = settings.channel_given;
    loop = settings.loop;
    error = settings.error;

    if (CAN_ValidDev && settings.file_name == nullptr) {
        error = EINVAL;
        report_error("brisk_can_tx: no filename given", error);
        CAN_ValidDev = false;
    }

    if (CAN_ValidDev && !stop_requested()) {
        messageParser.setFileName(settings.file_name);
        std::printf("brisk_can_tx: device=\"%d\"\n", CAN_Dev);
        std::printf("             Data will be read from \"%s\".\n", settings.file_name);
        List = messageParser.Messages();
        if (List == nullptr) {
            error = messageParser.nGetLastError();
            report_error("brisk_can_tx: error at file read", error);
        } else if (!stop_requested()) {
            sem_init(&CAN_Mutex, 0, 1);
            if (libcanOpen(CAN_Dev, CAN_Data, &CAN_Buffer) == 0) {
                // Nothing can be sent on a channel that did not open.
                error = ENODEV;
                report_error("brisk_can_tx: cannot open CAN device", error);
            } else {
                CAN_OpenedDev = true;
                error = write_loop();
            }
        }
    }

    // A stop request ends the program with 0, whatever happened before it.
    if (stop_requested()) error = 0;
    do_exit(error);
}
