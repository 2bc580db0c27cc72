// Guards around calls into plug-in code: a C++ exception that leaves the
// call, or a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised on the calling
// thread while the call runs, ends the call and becomes a code, so a broken
// plug-in is switched off instead of taking the engine down. The signal
// handler and its state are process-wide (vst_guard.cpp says why).
#pragma once

#include <cstdint>
#include <type_traits>

namespace Steinberg::Vst {
class IAudioProcessor;
struct ProcessData;
}  // namespace Steinberg::Vst

// Fault codes, in the numbering the log lines and tests use across
// platforms: an access violation, a bus error, a division fault, an illegal
// instruction, a C++ exception.
constexpr uint32_t kFaultAccess = 0xC0000005u;
constexpr uint32_t kFaultBus = 0xC0000006u;
constexpr uint32_t kFaultDivide = 0xC0000094u;
constexpr uint32_t kFaultIllegal = 0xC000001Du;
constexpr uint32_t kFaultException = 0xE06D7363u;

// Runs fn(ctx); 0 when it returned normally, else the fault code. Any
// thread; guards nest. After a fault the code that ran was abandoned in the
// middle (no destructors ran inside it): the caller must never call that
// plug-in again. The first guard on a thread gives it an alternate signal
// stack (one mapping, kept for the thread's life), so a plug-in that
// overflows its stack is caught too.
uint32_t guardedCall(void (*fn)(void* ctx), void* ctx);

// One IAudioProcessor::process under the same guard. Mixer thread: after the
// thread's first guard it neither allocates nor locks. process's own result
// is not looked at.
uint32_t guardedProcess(Steinberg::Vst::IAudioProcessor* processor, Steinberg::Vst::ProcessData& data);

// Guards any callable (a lambda), for code that is not real-time.
template <typename F>
uint32_t guarded(F&& f) {
    using Fn = std::remove_reference_t<F>;
    return guardedCall([](void* p) { (*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&f)));
}

// A task of the plug-in thread (a posted task, a run-loop handler, a
// timer) under the guard: a fault is logged and the task abandoned.
void logPluginFault(uint32_t code);
template <typename F>
void runGuarded(F&& f) {
    if (uint32_t code = guarded(f)) logPluginFault(code);
}
