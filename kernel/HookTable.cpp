/*
 * Holds the table of host functions that replace guest functions, one entry per numbered slot,
 * beside a fixed list giving each slot its owner and name. The table starts full: a slot holds
 * either one of the runtime's own functions or a generated placeholder that logs its slot and
 * traps when called. InstallHook then swaps in real functions, accepting one only when slot number
 * and name agree with the list, and HookTableEntries hands the table to its readers. Entries are
 * rewritten in place without a lock, so installing must be finished before another thread reads
 * them.
 */
#include "kernel/HookTable.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestHooks.h"
#include "kernel/GuestMemory.h"

namespace guest {
namespace {

// Slot order: slots 0-207 by the guest address of the function they replace,
// 208-313 the functions the translator's configuration finds by name.
constexpr HookSlot kSlots[kHookCount] = {
    {HookOwner::Title, "title::NwfsxIdleHook"},  // 0
    {HookOwner::Input, "xapi::XLaunchNewImage"},  // 1
    {HookOwner::Input, "xapi::XMountUtilityDrive"},  // 2
    {HookOwner::Title, "title::CameraTimeAuditHook"},  // 3
    {HookOwner::Title, "title::FrameStepBeginHook"},  // 4
    {HookOwner::Title, "title::FrameStepResetHook"},  // 5
    {HookOwner::Title, "title::FrameStepAdvanceHook"},  // 6
    {HookOwner::Title, "title::FixedStepArgHook"},  // 7
    {HookOwner::Title, "title::TelemetryTickHook"},  // 8
    {HookOwner::Title, "title::IntegrateCallerHook"},  // 9
    {HookOwner::Title, "title::PushMenuHook"},  // 10
    {HookOwner::Title, "title::PopMenuHook"},  // 11
    {HookOwner::Title, "title::MenuOpenHook"},  // 12
    {HookOwner::Title, "title::ControlPromptHook"},  // 13
    {HookOwner::Title, "title::WeaponSelectStepHook"},  // 14
    {HookOwner::Title, "title::MenuListKindHook"},  // 15
    {HookOwner::Title, "title::BuildMenuPageHook"},  // 16
    {HookOwner::Title, "title::WeaponSelectModeHook"},  // 17
    {HookOwner::Title, "title::RampStartHook"},  // 18
    {HookOwner::Title, "title::RampStopHook"},  // 19
    {HookOwner::Title, "title::RampCurveHook"},  // 20
    {HookOwner::Title, "title::MouseCamera90DF0Hook"},  // 21
    {HookOwner::Title, "title::MouseCamera94000Hook"},  // 22
    {HookOwner::Title, "title::ParticleUpdateHook"},  // 23
    {HookOwner::Title, "title::LuaProtectedCallHook"},  // 24
    {HookOwner::Title, "title::FixedStepArgTailHook"},  // 25
    {HookOwner::Title, "title::ProbeCorrectionHook"},  // 26
    {HookOwner::Title, "title::PromptFormatHook"},  // 27
    {HookOwner::Title, "title::MenuItemTextHook"},  // 28
    {HookOwner::Title, "title::PreserveNegativeFloatHook"},  // 29
    {HookOwner::Title, "title::LookAxisHook"},  // 30
    {HookOwner::Title, "title::TrailInterpolateHook"},  // 31
    {HookOwner::Title, "title::IntegrateHook"},  // 32
    {HookOwner::Title, "title::TelemetryDrawHook"},  // 33
    {HookOwner::Title, "title::SofdecBorderSyncHook"},  // 34
    {HookOwner::Title, "title::SofdecStreamCloseHook"},  // 35
    {HookOwner::Title, "title::SofdecFrameReleaseHook"},  // 36
    {HookOwner::Title, "title::SofdecFrameAcquireHook"},  // 37
    {HookOwner::Title, "title::SofdecPlaybackClockHook"},  // 38
    {HookOwner::Title, "title::SofdecConvertHook"},  // 39
    {HookOwner::Title, "title::SofdecGuardedCall153280"},  // 40
    {HookOwner::Title, "title::SofdecSyncBarrierHook"},  // 41
    {HookOwner::Title, "title::SofdecGuardedCall1556A0"},  // 42
    {HookOwner::Title, "title::SofdecDecoderReadyHook"},  // 43
    {HookOwner::Title, "title::SofdecDecoderReady4Hook"},  // 44
    {HookOwner::Title, "title::SofdecMpegDecodeHook"},  // 45
    {HookOwner::Runtime, "guest::X87Acos2"},  // 46
    {HookOwner::Runtime, "guest::X87Acos"},  // 47
    {HookOwner::Title, "title::LuaLongJmpHook"},  // 48
    {HookOwner::Runtime, "guest::X87Pow"},  // 49
    {HookOwner::Runtime, "guest::X87Asin2"},  // 50
    {HookOwner::Runtime, "guest::X87Asin"},  // 51
    {HookOwner::Direct3D, "d3d::SetRenderState136"},  // 52
    {HookOwner::Direct3D, "d3d::WriteMethod"},  // 53
    {HookOwner::Direct3D, "d3d::SetRenderState"},  // 54
    {HookOwner::Direct3D, "d3d::SetRenderState151"},  // 55
    {HookOwner::Direct3D, "d3d::SetRenderState156"},  // 56
    {HookOwner::Direct3D, "d3d::SetRenderState138"},  // 57
    {HookOwner::Direct3D, "d3d::SetRenderState147"},  // 58
    {HookOwner::Direct3D, "d3d::SetRenderState146"},  // 59
    {HookOwner::Direct3D, "d3d::SetRenderState142"},  // 60
    {HookOwner::Direct3D, "d3d::SetRenderState148"},  // 61
    {HookOwner::Direct3D, "d3d::SetRenderState157"},  // 62
    {HookOwner::Direct3D, "d3d::SetRenderState159"},  // 63
    {HookOwner::Direct3D, "d3d::SetRenderState150"},  // 64
    {HookOwner::Direct3D, "d3d::SetRenderState139"},  // 65
    {HookOwner::Direct3D, "d3d::SetRenderState140"},  // 66
    {HookOwner::Direct3D, "d3d::SetRenderState141"},  // 67
    {HookOwner::Direct3D, "d3d::SetRenderState137"},  // 68
    {HookOwner::Direct3D, "d3d::SetTextureStageState28"},  // 69
    {HookOwner::Direct3D, "d3d::SetTextureStageState22To27"},  // 70
    {HookOwner::Direct3D, "d3d::SetTextureStageState29"},  // 71
    {HookOwner::Direct3D, "d3d::SetTextureStageState30"},  // 72
    {HookOwner::Direct3D, "d3d::SetTextureStageState"},  // 73
    {HookOwner::Direct3D, "d3d::SetRenderState143"},  // 74
    {HookOwner::Direct3D, "d3d::SetRenderState144"},  // 75
    {HookOwner::Direct3D, "d3d::SetRenderState145"},  // 76
    {HookOwner::Direct3D, "d3d::SetRenderState160"},  // 77
    {HookOwner::Direct3D, "d3d::SetRenderState161"},  // 78
    {HookOwner::Direct3D, "d3d::SetRenderState162"},  // 79
    {HookOwner::Direct3D, "d3d::SetRenderState163"},  // 80
    {HookOwner::Direct3D, "d3d::SetRenderState164"},  // 81
    {HookOwner::Direct3D, "d3d::SetRenderState165"},  // 82
    {HookOwner::Direct3D, "d3d::SetRenderState154"},  // 83
    {HookOwner::Direct3D, "d3d::SetRenderState155"},  // 84
    {HookOwner::Direct3D, "d3d::SetRenderState152"},  // 85
    {HookOwner::Direct3D, "d3d::SetRenderState153"},  // 86
    {HookOwner::Direct3D, "d3d::SetRenderState158"},  // 87
    {HookOwner::Direct3D, "d3d::SetTransform"},  // 88
    {HookOwner::Direct3D, "d3d::BlockUntilVerticalBlank"},  // 89
    {HookOwner::Direct3D, "d3d::Stub90"},  // 90
    {HookOwner::Direct3D, "d3d::Stub91"},  // 91
    {HookOwner::Direct3D, "d3d::SetRenderTarget"},  // 92
    {HookOwner::Direct3D, "d3d::GetBackBuffer2"},  // 93
    {HookOwner::Direct3D, "d3d::CopyRects"},  // 94
    {HookOwner::Direct3D, "d3d::GetDepthStencilSurface2"},  // 95
    {HookOwner::Direct3D, "d3d::SetViewport"},  // 96
    {HookOwner::Direct3D, "d3d::SetTexture"},  // 97
    {HookOwner::Title, "title::StateBlockValueHook"},  // 98
    {HookOwner::Direct3D, "d3d::Stub99"},  // 99
    {HookOwner::Direct3D, "d3d::SetScissors"},  // 100
    {HookOwner::Direct3D, "d3d::SetScreenSpaceOffset"},  // 101
    {HookOwner::Direct3D, "d3d::ResourceIsBusy"},  // 102
    {HookOwner::Direct3D, "d3d::BlockUntilNotBusy"},  // 103
    {HookOwner::Direct3D, "d3d::CreatePixelShader"},  // 104
    {HookOwner::Direct3D, "d3d::SetPixelShader"},  // 105
    {HookOwner::Direct3D, "d3d::SetPixelShaderConstant"},  // 106
    {HookOwner::Direct3D, "d3d::DrawVertices"},  // 107
    {HookOwner::Direct3D, "d3d::DrawIndexedVertices"},  // 108
    {HookOwner::Direct3D, "d3d::Begin"},  // 109
    {HookOwner::Direct3D, "d3d::End"},  // 110
    {HookOwner::Direct3D, "d3d::Clear"},  // 111
    {HookOwner::Direct3D, "d3d::CreateDevice"},  // 112
    {HookOwner::Direct3D, "d3d::Swap"},  // 113
    {HookOwner::Direct3D, "d3d::CreateVertexShader"},  // 114
    {HookOwner::Direct3D, "d3d::SetVertexShaderConstant1"},  // 115
    {HookOwner::Direct3D, "d3d::SetVertexShaderConstant4"},  // 116
    {HookOwner::Direct3D, "d3d::SetVertexShaderConstantNotInlineFast"},  // 117
    {HookOwner::Direct3D, "d3d::SetStreamSource"},  // 118
    {HookOwner::Direct3D, "d3d::LoadVertexShader"},  // 119
    {HookOwner::Direct3D, "d3d::SelectVertexShader"},  // 120
    {HookOwner::Title, "title::VertexProgramSizeHook"},  // 121
    {HookOwner::Direct3D, "d3d::SetShaderConstantMode"},  // 122
    {HookOwner::Direct3D, "d3d::SetVertexShader"},  // 123
    {HookOwner::Direct3D, "d3d::Stub124"},  // 124
    {HookOwner::Direct3D, "d3d::GetCurrentFence"},  // 125
    {HookOwner::Direct3D, "d3d::Stub126"},  // 126
    {HookOwner::Direct3D, "d3d::MakeRequestedSpace"},  // 127
    {HookOwner::Direct3D, "d3d::MakeSpace"},  // 128
    {HookOwner::Direct3D, "d3d::KickOff"},  // 129
    {HookOwner::Direct3D, "d3d::BlockOnResource"},  // 130
    {HookOwner::Direct3D, "d3d::LockSurface"},  // 131
    {HookOwner::Title, "title::GuardedCall26375E"},  // 132
    {HookOwner::Title, "title::LockedCall263E34"},  // 133
    {HookOwner::Title, "title::LockedCall263E57"},  // 134
    {HookOwner::Title, "title::LockedCall263EDF"},  // 135
    {HookOwner::Title, "title::LockedCall263F3D"},  // 136
    {HookOwner::Title, "title::LockedCall264273"},  // 137
    {HookOwner::Title, "title::LockedCall264420"},  // 138
    {HookOwner::Audio, "dsound::NoOp139"},  // 139
    {HookOwner::Audio, "dsound::BufferNoOp140"},  // 140
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_Release"},  // 141
    {HookOwner::Title, "title::LinkedObjectHook1"},  // 142
    {HookOwner::Title, "title::LinkedObjectHook2"},  // 143
    {HookOwner::Title, "title::LinkedObjectHook3"},  // 144
    {HookOwner::Title, "title::LinkedObjectHook4"},  // 145
    {HookOwner::Title, "title::LinkedObjectHook5"},  // 146
    {HookOwner::Title, "title::LinkedObjectHook6"},  // 147
    {HookOwner::Title, "title::LinkedObjectHook7"},  // 148
    {HookOwner::Audio, "dsound::CDirectSoundStream_AddRef"},  // 149
    {HookOwner::Audio, "dsound::CDirectSoundStream_Release"},  // 150
    {HookOwner::Audio, "dsound::CDirectSoundStream_GetInfo"},  // 151
    {HookOwner::Audio, "dsound::CDirectSoundStream_Discontinuity"},  // 152
    {HookOwner::Audio, "dsound::CDirectSoundStream_Flush"},  // 153
    {HookOwner::Audio, "dsound::CDirectSoundStream_GetStatus"},  // 154
    {HookOwner::Audio, "dsound::CDirectSoundStream_Process"},  // 155
    {HookOwner::Audio, "dsound::CDirectSoundStream_Pause"},  // 156
    {HookOwner::Audio, "dsound::CDirectSoundStream_FlushEx"},  // 157
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetVolume"},  // 158
    {HookOwner::Audio, "dsound::StreamNoOp159"},  // 159
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetHeadroom"},  // 160
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetMixBinVolumes"},  // 161
    {HookOwner::Audio, "dsound::NoOp162"},  // 162
    {HookOwner::Audio, "dsound::ClearRecord163"},  // 163
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetVolume"},  // 164
    {HookOwner::Title, "title::SetVoicePitchHook"},  // 165
    {HookOwner::Title, "title::VoiceNoOpHook"},  // 166
    {HookOwner::Audio, "dsound::BufferNoOp167"},  // 167
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetHeadroom"},  // 168
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetMixBinVolumes"},  // 169
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_Play"},  // 170
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_Stop"},  // 171
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_StopEx"},  // 172
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetLoopRegion"},  // 173
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_GetStatus"},  // 174
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_GetCurrentPosition"},  // 175
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetCurrentPosition"},  // 176
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_Lock"},  // 177
    {HookOwner::Title, "title::GetVoicePropertiesHook"},  // 178
    {HookOwner::Title, "title::SetVoice3DParametersHook"},  // 179
    {HookOwner::Title, "title::SetVoicePreset3DHook"},  // 180
    {HookOwner::Title, "title::VoiceNoOpHook2"},  // 181
    {HookOwner::Title, "title::SetVoicePitchHook2"},  // 182
    {HookOwner::Audio, "dsound::NoOp183"},  // 183
    {HookOwner::Audio, "dsound::DirectSoundDoWork"},  // 184
    {HookOwner::Audio, "dsound::XAudioDownloadEffectsImage"},  // 185
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetMixBins"},  // 186
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetFrequency"},  // 187
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetOutputBuffer"},  // 188
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetMixBins"},  // 189
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetPlayRegion"},  // 190
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetFormat"},  // 191
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetFormat"},  // 192
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetBufferData"},  // 193
    {HookOwner::Audio, "dsound::NoOp194"},  // 194
    {HookOwner::Audio, "dsound::IDirectSound_CreateSoundBuffer"},  // 195
    {HookOwner::Audio, "dsound::NoOp196"},  // 196
    {HookOwner::Audio, "dsound::DirectSoundCreate"},  // 197
    {HookOwner::Title, "title::NullThisGuard2722D5"},  // 198
    {HookOwner::Title, "title::NullThisGuard2723BB"},  // 199
    {HookOwner::Title, "title::NullThisGuard27252A"},  // 200
    {HookOwner::Title, "title::NullThisGuard272659"},  // 201
    {HookOwner::Title, "title::NullThisGuard2727EB"},  // 202
    {HookOwner::Title, "title::NullThisGuard272DBF"},  // 203
    {HookOwner::Title, "title::NullThisGuard272E57"},  // 204
    {HookOwner::Title, "title::NullThisGuard272EE9"},  // 205
    {HookOwner::Title, "title::NullThisGuard272F05"},  // 206
    {HookOwner::Title, "title::NullThisGuard272FD3"},  // 207
    {HookOwner::Input, "xapi::XInitDevices"},  // 208
    {HookOwner::Input, "xapi::XInputOpen"},  // 209
    {HookOwner::Input, "xapi::XInputClose"},  // 210
    {HookOwner::Input, "xapi::XInputGetState"},  // 211
    {HookOwner::Input, "xapi::XInputSetState"},  // 212
    {HookOwner::Runtime, "guest::RegisterGuestAddress"},  // 213
    {HookOwner::Runtime, "guest::RaiseFieldThenCall"},  // 214
    {HookOwner::Runtime, "guest::UnregisterGuestAddress"},  // 215
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetFrequency"},  // 216
    {HookOwner::Audio, "dsound::StreamNoOp217"},  // 217
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetMaxDistance"},  // 218
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetMinDistance"},  // 219
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetPosition"},  // 220
    {HookOwner::Audio, "dsound::CDirectSoundStream_SetVelocity"},  // 221
    {HookOwner::Direct3D, "d3d::BeginPush"},  // 222
    {HookOwner::Direct3D, "d3d::BlockOnFence"},  // 223
    {HookOwner::Direct3D, "d3d::DeletePixelShader"},  // 224
    {HookOwner::Direct3D, "d3d::DeleteVertexShader"},  // 225
    {HookOwner::Direct3D, "d3d::DrawVerticesUP"},  // 226
    {HookOwner::Direct3D, "d3d::Stub227"},  // 227
    {HookOwner::Direct3D, "d3d::EndPush"},  // 228
    {HookOwner::Direct3D, "d3d::Stub229"},  // 229
    {HookOwner::Direct3D, "d3d::GetRenderTarget2"},  // 230
    {HookOwner::Direct3D, "d3d::GetVertexShaderFunction"},  // 231
    {HookOwner::Direct3D, "d3d::InsertFence"},  // 232
    {HookOwner::Direct3D, "d3d::IsFencePending"},  // 233
    {HookOwner::Direct3D, "d3d::LightEnable"},  // 234
    {HookOwner::Direct3D, "d3d::PersistDisplay"},  // 235
    {HookOwner::Direct3D, "d3d::Stub236"},  // 236
    {HookOwner::Direct3D, "d3d::SetGammaRamp"},  // 237
    {HookOwner::Direct3D, "d3d::IndexDataUnavailable"},  // 238
    {HookOwner::Direct3D, "d3d::SetLight"},  // 239
    {HookOwner::Direct3D, "d3d::SetMaterial"},  // 240
    {HookOwner::Direct3D, "d3d::SetPalette"},  // 241
    {HookOwner::Direct3D, "d3d::SetVertexShaderConstantNotInline"},  // 242
    {HookOwner::Direct3D, "d3d::SwitchTexture"},  // 243
    {HookOwner::Audio, "dsound::DirectSoundCreateBuffer"},  // 244
    {HookOwner::Audio, "dsound::DirectSoundCreateStream"},  // 245
    {HookOwner::Audio, "dsound::NoOp246"},  // 246
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_Pause"},  // 247
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetAllParameters"},  // 248
    {HookOwner::Audio, "dsound::BufferNoOp249"},  // 249
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetMaxDistance"},  // 250
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetMinDistance"},  // 251
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetPosition"},  // 252
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetRolloffCurve"},  // 253
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_SetVelocity"},  // 254
    {HookOwner::Audio, "dsound::NoOp255"},  // 255
    {HookOwner::Audio, "dsound::IDirectSound_DownloadEffectsImage"},  // 256
    {HookOwner::Audio, "dsound::NoOp257"},  // 257
    {HookOwner::Audio, "dsound::IDirectSound_GetEffectData"},  // 258
    {HookOwner::Audio, "dsound::IDirectSound_GetSpeakerConfig"},  // 259
    {HookOwner::Audio, "dsound::NoOp260"},  // 260
    {HookOwner::Audio, "dsound::NoOp261"},  // 261
    {HookOwner::Audio, "dsound::IDirectSound_SetEffectData"},  // 262
    {HookOwner::Audio, "dsound::IDirectSound_SetOrientation"},  // 263
    {HookOwner::Audio, "dsound::IDirectSound_SetPosition"},  // 264
    {HookOwner::Audio, "dsound::IDirectSound_SetRolloffFactor"},  // 265
    {HookOwner::Audio, "dsound::IDirectSound_SetVelocity"},  // 266
    {HookOwner::Audio, "dsound::IDirectSound_SynchronizePlayback"},  // 267
    {HookOwner::Network, "xnet::WSACancelOverlappedIO"},  // 268
    {HookOwner::Network, "xnet::WSAGetLastError"},  // 269
    {HookOwner::Network, "xnet::WSAGetOverlappedResult"},  // 270
    {HookOwner::Network, "xnet::WSARecv"},  // 271
    {HookOwner::Network, "xnet::WSARecvFrom"},  // 272
    {HookOwner::Network, "xnet::WSASend"},  // 273
    {HookOwner::Network, "xnet::WSASendTo"},  // 274
    {HookOwner::Network, "xnet::WSAStartup"},  // 275
    {HookOwner::Network, "xnet::XNetCreateKey"},  // 276
    {HookOwner::Network, "xnet::XNetDnsLookup"},  // 277
    {HookOwner::Network, "xnet::XNetDnsRelease"},  // 278
    {HookOwner::Network, "xnet::XNetGetEthernetLinkStatus"},  // 279
    {HookOwner::Network, "xnet::XNetGetTitleXnAddr"},  // 280
    {HookOwner::Network, "xnet::XNetInAddrToXnAddr"},  // 281
    {HookOwner::Network, "xnet::XNetRandom"},  // 282
    {HookOwner::Network, "xnet::XNetRegisterKey"},  // 283
    {HookOwner::Network, "xnet::XNetStartup"},  // 284
    {HookOwner::Network, "xnet::XNetUnregisterKey"},  // 285
    {HookOwner::Network, "xnet::XNetXnAddrToInAddr"},  // 286
    {HookOwner::Network, "xnet::XOnlineCleanup"},  // 287
    {HookOwner::Network, "xnet::XOnlineStartup"},  // 288
    {HookOwner::Network, "xnet::accept"},  // 289
    {HookOwner::Network, "xnet::bind"},  // 290
    {HookOwner::Network, "xnet::closesocket"},  // 291
    {HookOwner::Network, "xnet::connect"},  // 292
    {HookOwner::Runtime, "guest::X87Atan"},  // 293
    {HookOwner::Runtime, "guest::X87Cos"},  // 294
    {HookOwner::Runtime, "guest::X87Log"},  // 295
    {HookOwner::Runtime, "guest::X87Log10"},  // 296
    {HookOwner::Runtime, "guest::X87Sin"},  // 297
    {HookOwner::Runtime, "guest::X87Sqrt"},  // 298
    {HookOwner::Runtime, "guest::X87Tan"},  // 299
    {HookOwner::Network, "xnet::getsockname"},  // 300
    {HookOwner::Network, "xnet::getsockopt"},  // 301
    {HookOwner::Network, "xnet::ioctlsocket"},  // 302
    {HookOwner::Network, "xnet::listen"},  // 303
    {HookOwner::Network, "xnet::recv"},  // 304
    {HookOwner::Network, "xnet::recvfrom"},  // 305
    {HookOwner::Network, "xnet::select"},  // 306
    {HookOwner::Network, "xnet::send"},  // 307
    {HookOwner::Network, "xnet::sendto"},  // 308
    {HookOwner::Network, "xnet::setsockopt"},  // 309
    {HookOwner::Network, "xnet::shutdown"},  // 310
    {HookOwner::Network, "xnet::socket"},  // 311
    {HookOwner::Direct3D, "d3d::Reset"},  // 312
    {HookOwner::Audio, "dsound::IDirectSoundBuffer_PlayEx"},  // 313
};

// Stands in for a slot nobody has filled. A HostFunction is a plain function pointer and receives
// only the context and a byte pointer, so nothing in the call says which slot was reached. Making
// the slot number a template argument gives each slot its own function that already knows its
// number. The byte pointer is left unnamed because it is not used, but it has to stay in the
// signature for the function to fit the table.
template <size_t N>
void MissingHook(X86Context& ctx, uint8_t*) {
  // Built at run time from the slot list, so the text follows a renamed slot without further
  // edits. Slot 90, for example, gives "hook slot 90 (d3d::Stub90) has no implementation". The
  // same string serves the log line and the trap, and it is a local, so the pointer from c_str()
  // is good only until this function ends.
  const std::string reason = std::string("hook slot ") + std::to_string(N) + " (" + kSlots[N].name +
                             ") has no implementation";
  // Logged before the trap, so the message is out whatever Trap does with control afterwards. The
  // text goes in as an argument to "%s" and not as the format itself, so a percent sign in a slot
  // name could not be taken for a conversion.
  app::LogPrint(3, "guest: %s", reason.c_str());
  // Passes on the 32-bit value at the top of the guest stack. Right after an x86 call that is the
  // return address, which leads to the guest code that wanted the missing function. The read goes
  // through the bounded helper because esp is a guest value: if it points to an uncommitted page,
  // ReadU32 gives 0 and the trap is still raised, with no host fault on the way.
  Trap(ctx, kernel::ReadU32(ctx.esp), reason.c_str());
}

template <size_t... I>
constexpr std::array<HostFunction, kHookCount> Placeholders(std::index_sequence<I...>) {
  // The pack expands in order, so element i is the address of MissingHook<i>; a sequence of three
  // would give MissingHook<0>, MissingHook<1>, MissingHook<2>. Taking the address is also what
  // makes the compiler generate each of these functions. The outer braces are for std::array and
  // the inner ones for the array it wraps.
  return {{&MissingHook<I>...}};
}

// Kept as a constant of its own, apart from the live table, because it has two uses. InitialTable
// copies it as the starting content, and IsPlaceholderHook later compares the live entry with it
// to tell whether a slot was ever filled. Raising kHookCount lengthens this array by itself, but
// kSlots needs a matching new line, since a placeholder reads its name from there.
constexpr std::array<HostFunction, kHookCount> kPlaceholders = Placeholders(std::make_index_sequence<kHookCount>());

// The runtime's own hooks are part of the table from the start.
constexpr std::array<HostFunction, kHookCount> InitialTable() {
  // Works on a copy, so kPlaceholders keeps its original pointers for later comparison. Slots not
  // assigned below stay on their placeholder, which means that the finished table has no null
  // entry and a call through any slot below kHookCount lands in a real function.
  std::array<HostFunction, kHookCount> t = kPlaceholders;
  // These assignments do not pass through the name check of InstallHook, so each index has to be
  // matched by hand with the entry of the same name in kSlots: 46 is guest::X87Acos2 there and 47
  // is guest::X87Acos. A wrong index would run one function under the name of another and leave
  // the right slot trapping. Together the fifteen assignments cover every slot that the list gives
  // to HookOwner::Runtime.
  t[46] = &X87Acos2;
  t[47] = &X87Acos;
  // The numbers jump from 47 to 49 because slot 48, title::LuaLongJmpHook, belongs to the title.
  // It keeps its placeholder here and has to be filled through InstallHook.
  t[49] = &X87Pow;
  t[50] = &X87Asin2;
  t[51] = &X87Asin;
  // From here on the slots are those found by name and no longer ordered by guest address, which
  // is why the runtime's functions sit in separate groups: 213 to 215 here and 293 to 299 below.
  t[213] = &RegisterGuestAddress;
  t[214] = &RaiseFieldThenCall;
  t[215] = &UnregisterGuestAddress;
  t[293] = &X87Atan;
  t[294] = &X87Cos;
  t[295] = &X87Log;
  t[296] = &X87Log10;
  t[297] = &X87Sin;
  t[298] = &X87Sqrt;
  t[299] = &X87Tan;
  return t;
}

// Constant-initialised, so installers running during static initialisation
// in any order find it complete.
constinit std::array<HostFunction, kHookCount> g_table = InitialTable();

}  // namespace

// Indexes the list directly, so the caller must pass a slot below kHookCount. The reference points
// to constant static data and stays valid for the whole run. It describes what belongs in the slot
// and not what is installed: slot 90 reads Direct3D and d3d::Stub90 both before and after a hook
// is put there.
const HookSlot& HookSlotInfo(size_t slot) { return kSlots[slot]; }

// Gives a short label for an owner. The results are string literals, so a caller may keep the
// pointer and must not free it. The switch has no default case, which lets compilers that check
// switches over enums warn when an owner is added without a label.
const char* HookOwnerName(HookOwner owner) {
  switch (owner) {
    case HookOwner::Runtime: return "runtime";
    case HookOwner::Title: return "title";
    case HookOwner::Input: return "input";
    case HookOwner::Audio: return "audio";
    case HookOwner::Network: return "network";
    case HookOwner::Direct3D: return "d3d";
  }
  // Reached only when the value matches none of the cases above, for instance an integer cast to
  // HookOwner. The caller still gets a printable string and never null.
  return "?";
}

// Points to the first of kHookCount entries in the live table, not to a copy. The array has static
// storage and never moves, so the pointer can be fetched once and kept, and a hook installed later
// shows up through it. A function pointer copied out of the table does not follow such a change.
// The entries are const to the reader, which leaves InstallHook as the one way to alter them after
// start-up.
const HostFunction* HookTableEntries() { return g_table.data(); }

// Puts a host function into a slot and returns whether it was accepted. The caller names the
// function it means to replace as well as the slot, so an installer whose numbers have drifted
// from the list is refused instead of quietly replacing a neighbour. For example, slot 46 with
// "guest::X87Acos" is refused, because that name belongs to slot 47. After a refusal the entry
// keeps what it held before. The result must be checked, or the log read, to notice that a hook is
// missing.
bool InstallHook(size_t slot, const char* name, HostFunction hook) {
  // The order of the tests matters. The range check comes first because kSlots[slot] is read in
  // the last test, and the null check on name comes before strcmp, which needs a valid string. A
  // null hook is refused too, which keeps the table free of null entries. The comparison is exact,
  // so case and the namespace prefix count: "X87Acos" alone does not match "guest::X87Acos".
  if (slot >= kHookCount || !name || !hook || std::strcmp(kSlots[slot].name, name) != 0) {
    // One message covers all the reasons for a refusal, including a null hook passed with the
    // right name and slot. A null name is one of them, so it is replaced by a fixed text before it
    // reaches "%s".
    app::LogPrint(3, "guest: hook %s does not belong in slot %zu", name ? name : "(null)", slot);
    return false;
  }
  // Overwrites whatever is there, be it a placeholder, a runtime function or an earlier hook, so
  // when a slot is installed twice the last call wins and the previous pointer is not kept. This
  // is an ordinary store with no atomic or lock around it, so it must not overlap with a read of
  // the same entry on another thread.
  g_table[slot] = hook;
  return true;
}

// True while the slot still holds the placeholder generated for it. Each slot has its own
// MissingHook instance, so comparing pointers at the same index is enough. The fifteen runtime
// slots give false from the start, while slot 48 gives true until a hook is installed there. A
// slot at or past kHookCount gives false as well, since the range test stops before either array
// is read, so false alone does not prove that a hook exists.
bool IsPlaceholderHook(size_t slot) { return slot < kHookCount && g_table[slot] == kPlaceholders[slot]; }

}  // namespace guest
