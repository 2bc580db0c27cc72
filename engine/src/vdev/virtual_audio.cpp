/*
 * Ties the shared-memory writer's hooks to adding and removing this sink at `host`, which must
 * outlive them.
 */
#include "vdev/virtual_audio.h"

VirtualAudio::VirtualAudio(AudioSinkHost& host, Clock& clock, int64_t startTicks)
    : shm_(clock, vaudioShmNameFromEnv(), startTicks,
           VirtualAudioSinkHooks{[this, &host] { host.addSink(this); }, [this, &host] { host.removeSink(this); }}) {}
