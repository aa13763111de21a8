// Resource identifiers of the settings program: dialog templates, icon and controls.
// Consumed by the .rc (windres) and by C++; plain #defines only.
#pragma once

// Templates and icon
#define IDR_MAINFRAME 128          // program icon
#define IDD_NODEV_DIALOG 136       // no-device dialog
#define IDD_DRVPROP_DIALOG 187     // main settings dialog

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// Main settings dialog (template 187)
#define IDC_CMB_DEVICE 1136        // device list (CCmbDevList)
#define IDC_CMB_FREQ 1130          // sampling frequency list (CCmbFreqList)
#define IDC_GRP_BUF_SIZE 1038      // "Audio Buffer Size" frame
#define IDC_STC_MIN 1044           // "Min." left of the slider
#define IDC_SLD_LATENCY 1012       // latency level slider
#define IDC_STC_MAX 1042           // "Max." right of the slider
#define IDC_TICK_LABEL_FIRST 1050  // tick labels "1" .. "11": 1050 .. 1060
#define IDC_TICK_LABEL_LAST 1060
#define IDC_STC_DEFAULT_MARK 1061  // "^" under the default level
#define IDC_GRP_PERFORMANCE 1105   // "Audio Streaming Performance" frame
#define IDC_STC_REALTIME 1103      // "Real Time:" label
#define IDC_STC_STABILITY 1104     // "Stability:" label
#define IDC_METER_REALTIME 1101    // real-time meter
#define IDC_METER_STABILITY 1102   // stability meter
#define IDC_GRP_ASIO 1037          // "ASIO Setting" frame
#define IDC_STC_BUF_SIZE_LABEL 1045  // "ASIO Buffer Size:"
#define IDC_STC_BUF_SIZE 1046      // "--- samples" buffer size text
#define IDC_STC_STEINBERG 1034     // ASIO credit line
#define IDC_GRP_WINSOUND 1146      // "Windows sound Setting" frame
#define IDC_CHK_MATCH 1147         // "Match with the ASIO sample rate"
#define IDC_BTN_DEFAULT 1047       // "Default"
#define IDC_BTN_REVERT 2           // "Cancel" in the template, shown as "Revert"
#define IDC_BTN_APPLY 1043         // "Apply"
#define IDC_STC_VERSION 1033       // version line
#define IDC_STC_COPYRIGHT 1032     // copyright line
#define IDC_BTN_README 1035        // "Show "README"" (also in template 136)
#define IDC_BTN_CLOSE 1            // "CLOSE"
// Hidden in template 187, never shown, read or written
#define IDC_STC_CLOCK 1129         // clock field (its "CLOCK:" label has no id)
#define IDC_CHK_DIRECT_MONITOR 1004
#define IDC_CHK_MULTI_WDM 1088
#define IDC_CHK_LIGHT 1005
#define IDC_CHK_VS_EXPAND 1173
#define IDC_STC_STATE 1067
#define IDC_STC_VS_EXPAND 1068

// No-device dialog (template 136): IDC_BTN_README, IDOK and
#define IDC_STC_NODEV 1041         // "To make settings, connect the device ..."
