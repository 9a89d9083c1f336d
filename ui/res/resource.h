// Ids of the dialogs, controls, menu, icons and bitmap of ui.rc; read by the
// resource compiler and by the code.
#pragma once

#define IDD_UPDATE 129
#define IDD_MAIN 5102
#define IDD_NETWORK_ERROR 5103

#define IDR_TRAY_MENU 265
#define IDB_PANEL 345
#define IDB_PANEL_2X 346

#define IDI_PRODUCT 128
// Notification-area icons: frames 218-227 for the 9x platform (227 is also
// its active icon), frames 228-237 for the others (237 active), paused 238 / 239.
#define IDI_TRAY_FRAME_9X_FIRST 218
#define IDI_TRAY_FRAME_FIRST 228
#define IDI_TRAY_FRAME_COUNT 10
#define IDI_TRAY_ACTIVE_9X 227
#define IDI_TRAY_ACTIVE 237
#define IDI_TRAY_PAUSED_9X 238
#define IDI_TRAY_PAUSED 239

// Main and update dialogs.
#define IDC_PAUSE 1020
#define IDC_EXIT 1021
#define IDC_PROGRESS 1022
#define IDC_STATUS 1023
#define IDC_MINIMIZE 1024
#define IDC_PANEL_BACKGROUND 1026
#define IDC_TITLE 1027
#define IDC_LINE1 1028
#define IDC_LINE2 1029
#define IDC_DOWNLOAD 1035
#define IDC_IGNORE 1036
#define IDC_VERSION 1038
#define IDC_PICTURE 1047
#define IDC_HIDDEN1 1048
#define IDC_HIDDEN2 1049
#define IDC_PROGRESS_LABEL 1050

// Network error dialog.
#define IDC_USE_PROXY 1030
#define IDC_PROXY_ADDRESS 1031
#define IDC_PROXY_PORT 1032
#define IDC_PROXY_USER 1033
#define IDC_PROXY_PASSWORD 1034
#define IDC_ADDRESS_LABEL 1040
#define IDC_USER_LABEL 1041
#define IDC_PORT_LABEL 1042
#define IDC_PASSWORD_LABEL 1043
#define IDC_RETRY 1044
#define IDC_PROXY_GROUP 1045
#define IDC_ERROR_ICON 1046
#define IDC_MESSAGE 5001

// Tray menu commands.
#define ID_TRAY_EXIT 32790
#define ID_TRAY_PAUSE 32791
#define ID_TRAY_RESUME 32792
#define ID_TRAY_RESTORE 32793
