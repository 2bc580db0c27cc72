#include "vst/vst_guard.h"

#include "libs/common/log.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

// The guard's state is process-wide on purpose: a signal handler can reach
// nothing else. The handler is installed once for the process (the previous
// handlers kept to pass on faults outside plug-in code), and each thread has
// its innermost guard frame and its alternate signal stack in thread_local
// storage. Every VstHost of the process shares it.
namespace {

struct GuardFrame {
    sigjmp_buf jump;
};

// The innermost guard of this thread, or null outside guarded code.
thread_local GuardFrame* tGuard = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction gPrevious[4];
std::once_flag gInstallOnce;

// Frees the alternate stack when its thread ends.
struct AltStack {
    void* base = nullptr;
    size_t size = 0;
    ~AltStack() {
        if (!base || !size) return;  // none, or not ours
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, size);
    }
};
thread_local AltStack tAltStack;

uint32_t codeFor(int sig) {
    switch (sig) {
    case SIGSEGV: return kFaultAccess;
    case SIGBUS: return kFaultBus;
    case SIGFPE: return kFaultDivide;
    case SIGILL: return kFaultIllegal;
    default: return kFaultAccess;
    }
}

void onFault(int sig, siginfo_t* info, void* uc) {
    if (GuardFrame* g = tGuard) {
        tGuard = nullptr;
        siglongjmp(g->jump, sig);
    }
    // Not inside plug-in code: whoever handled it before us (a sanitizer),
    // else the default action once the faulting instruction runs again.
    for (int i = 0; i < 4; ++i) {
        if (kSignals[i] != sig) continue;
        const struct sigaction& prev = gPrevious[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) return prev.sa_sigaction(sig, info, uc);
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            return prev.sa_handler(sig);
        }
    }
    signal(sig, SIG_DFL);
}

void install() {
    std::call_once(gInstallOnce, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &gPrevious[i]);
    });
    if (!tAltStack.base) {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
            tAltStack.base = reinterpret_cast<void*>(1);  // the thread has one already (a sanitizer's)
            tAltStack.size = 0;
            return;
        }
        const size_t size = 256 * 1024;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        stack_t st{};
        st.ss_sp = p;
        st.ss_size = size;
        if (sigaltstack(&st, nullptr) != 0) {
            munmap(p, size);
            return;
        }
        tAltStack.base = p;
        tAltStack.size = size;
    }
}

}  // namespace

uint32_t guardedCall(void (*fn)(void* ctx), void* ctx) {
    install();
    GuardFrame frame;
    GuardFrame* const outer = tGuard;
    // The saved mask is restored by the jump, so the signal is unblocked
    // again for the next fault.
    if (int sig = sigsetjmp(frame.jump, 1)) {
        tGuard = outer;
        return codeFor(sig);
    }
    tGuard = &frame;
    try {
        fn(ctx);
    } catch (...) {
        tGuard = outer;
        return kFaultException;
    }
    tGuard = outer;
    return 0;
}

namespace {
struct ProcessCall {
    Steinberg::Vst::IAudioProcessor* processor;
    Steinberg::Vst::ProcessData* data;
};
}  // namespace

uint32_t guardedProcess(Steinberg::Vst::IAudioProcessor* processor, Steinberg::Vst::ProcessData& data) {
    ProcessCall call{processor, &data};
    return guardedCall(
        [](void* p) {
            auto* c = static_cast<ProcessCall*>(p);
            c->processor->process(*c->data);
        },
        &call);
}

void logPluginFault(uint32_t code) { logLine("vst: a plug-in call faulted (0x%08X)", code); }
