#pragma once

// The MIDI engine's host layer: memory, files, timing, mutexes and the audio
// card, a host output stream on the active audio driver.

#include <drivers/audio/audio.h>

#include <common/types.h>

namespace tavrin::drivers {

s32 BAE_Setup();
s32 BAE_Cleanup();
void *BAE_Allocate(u32 size);
void BAE_Deallocate(void *block);
u32 BAE_GetSizeOfMemoryUsed();
u32 BAE_GetMaxSizeOfMemoryUsed();
s32 BAE_SizeOfPointer(void *pointer);
s32 BAE_IsBadReadPointer(void *pointer, u32 size);
void BAE_BlockMove(const void *source, void *destination, u32 size);
s32 BAE_IsStereoSupported();
s32 BAE_Is16BitSupported();
s32 BAE_Is8BitSupported();
s16 BAE_GetHardwareVolume();
void BAE_SetHardwareVolume(s16 volume);
s16 BAE_GetHardwareBalance();
void BAE_SetHardwareBalance(s16 balance);
void BAE_PrintHexDump(void *address, u32 length);
void BAE_DisplayMemoryUsage(s32 detail);
void BAE_ProcessRouteBus(s32 current_route, s32 *channels, s32 count);
void BAE_Idle(void *user);
void BAE_LockAudioFrameThread();
void BAE_UnlockAudioFrameThread();
void BAE_BlockAudioFrameThread();
void BAE_SetDeviceID(s32 id, void *device_parameter);
u32 BAE_Microseconds();
void BAE_WaitMicroseconds(s64 us);
void BAE_CopyFileNameNative(const char *source, char *destination);
s32 BAE_FileCreate(const char *name);
s32 BAE_FileDelete(const char *name);
s64 BAE_FileOpenForRead(const char *name);
s64 BAE_FileOpenForWrite(const char *name);
s64 BAE_FileOpenForReadWrite(const char *name);
void BAE_FileClose(s64 fd);
s32 BAE_ReadFile(s64 fd, void *buffer, s32 size);
s32 BAE_WriteFile(s64 fd, const void *buffer, s32 size);
s32 BAE_SetFilePosition(s64 fd, u32 position);
u32 BAE_GetFilePosition(s64 fd);
u32 BAE_GetFileLength(s64 fd);
s32 BAE_SetFileLength(s64 fd, u32 length);

void BAE_SetActiveAudioDriver(audio_driver *driver);
audio_driver *BAE_GetActiveAudioDriver();
// BAE_DriverDeactivated is declared with the driver interface.
s32 BAE_AquireAudioCard(void *context, u32 sample_rate, u32 channels, u32 bits);
s32 BAE_ReleaseAudioCard(void *context);
s32 BAE_Mute();
s32 BAE_Unmute();
bool BAE_IsMuted();
u32 BAE_GetDeviceSamplesPlayedPosition();
s32 BAE_MaxDevices();
s32 BAE_GetDeviceID(void *device_parameter);
void BAE_GetDeviceName(s32 id, char *buffer, u32 size);
s32 BAE_GetAudioBufferCount();
s32 BAE_GetAudioByteBufferSize();
bool BAE_NewMutex(void **mutex, const char *name, const char *file, s32 line);
void BAE_AcquireMutex(void *mutex);
void BAE_ReleaseMutex(void *mutex);
void BAE_DestroyMutex(void *mutex);

// What tests look at: the card stream, the samples queued between slices
// and the slices rendered so far.
audio_output_stream *bae_card_stream();
u64 bae_queued_samples();
u64 bae_slices_rendered();

} // namespace tavrin::drivers
