// The scaler controller: the module's video settings (process-global, as the one chip
// is), the bring-up of the chip's video record, the processing that re-runs the SDK when a
// setting changed, and the VPROC_* operations the script interface forwards to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mdin3xx/mdin3xx.h>

namespace Vproc {

// Settings and change tracking.
extern uint8_t SrcMainFrmt, SrcMainMode, OutMainFrmt, OutMainMode;
extern uint8_t SrcAuxFrmt, SrcAuxMode, OutAuxFrmt, OutAuxMode, EncVideoFrmt;
extern uint8_t PrevSrcMainFrmt, PrevSrcMainMode, PrevOutMainFrmt, PrevOutMainMode;
extern uint8_t PrevSrcAuxFrmt, PrevSrcAuxMode, PrevOutAuxFrmt, PrevOutAuxMode, PrevEncFrmt;
extern uint8_t fSyncParsed, PictureUpdate, OutAtLeftTopCorner;
extern uint16_t OutControl;
extern double SrcPixelRepeat, SrcCropX, SrcCropY, SrcCropW, SrcCropH, DstWndW, DstWndH;
extern uint16_t SrcCropX_val, SrcCropY_val, SrcCropW_val, SrcCropH_val;
extern uint16_t DstWndW_val, DstWndH_val, OutCropX_val, OutCropY_val;
extern uint16_t OutW, OutH;
extern double OutFRate;
extern MDIN_VIDEO_INFO stVideo;

// Frame rate of every VIDOUT_* format (interlaced: the frame rate).
extern const double OutFrameRateTable[VIDOUT_FORMAT_END];
// Aux down-scaling filter sets by aux output format; null where there is none.
const WORD* AuxDownFilterSet(uint8_t auxOutFormat);
// Script Y/C offset -3..3 to the SDK's code; 0 outside.
BYTE YCOffsetCode(int offset);

int CreateVideoInstance();  // 1 success, 0 failure
// VPROC_Init with a path of `deviceLength` bytes, which may hold a zero byte (refused as an
// open failure, as is a bus address outside the 8-bit form's range).
int InitOnDevice(const char* device, size_t deviceLength, int busAddress);
void VideoProcessHandler();

}  // namespace Vproc

int VPROC_Init(const char* device, int busAddress);
int VPROC_SetSourceFormat(int f);
int VPROC_SetSourceMode(int m);
int VPROC_SetDestFormat(int f);
int VPROC_SetSourcePixelRepeat(double r);
int VPROC_SetSourceCrop(double x, double y, double w, double h);
int VPROC_SetDestWindow(double w, double h);
int VPROC_GetSourceCrop(unsigned short* x, unsigned short* y, unsigned short* w, unsigned short* h);
int VPROC_GetDestWindow(unsigned short* x, unsigned short* y, unsigned short* w, unsigned short* h);
int VPROC_GetOutputInfo(unsigned short* w, unsigned short* h, double* rate);
int VPROC_SetBrightness(unsigned char v);
int VPROC_SetContrast(unsigned char v);
int VPROC_SetSaturation(unsigned char v);
int VPROC_SetHue(unsigned char v);
int VPROC_SetOutMode(int m);
int VPROC_SetOutAtLeftTopCorner(unsigned char v);
int VPROC_FreezeMain(unsigned char v);
int VPROC_SetSrcYCOffset(int off);
int VPROC_SetSrcCbCrSwap(unsigned char v);
int VPROC_Care();
