/* The resources of qor-config as both front-ends read them: identifiers, texts
   (English, United States) and the dialog templates' geometry in dialog units. The
   resource compiler includes this file too, so it holds preprocessor definitions
   only. Rectangles are x, y, width, height. */
#ifndef QOR_CONFIG_RESOURCE_DEFS_H
#define QOR_CONFIG_RESOURCE_DEFS_H

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_QORCONFIG_DIALOG 102
#define IDP_SOCKETS_INIT_FAILED 103
#define IDR_MAINFRAME 128

/* Command of the about entry in the system menu. System-menu commands keep their low
   four bits zero; the system uses them. */
#define IDM_ABOUTBOX 0x0010

/* The program's name, as window managers and message boxes show it. */
#define QOR_APP_NAME "qor-config"

#define QOR_TEXT_ABOUTBOX "&About _qor-config..."
#define QOR_TEXT_SOCKETS_INIT_FAILED "Windows sockets initialization failed."
#define QOR_TEXT_OK "OK"
#define QOR_TEXT_CANCEL "Cancel"

#define QOR_MAIN_CAPTION "Config Tool for QOR"
#define QOR_MAIN_SIZE 320, 200
#define QOR_MAIN_OK_RECT 209, 179, 50, 14
#define QOR_MAIN_CANCEL_RECT 263, 179, 50, 14
#define QOR_MAIN_TEXT "TODO: Place dialog controls here."
#define QOR_MAIN_TEXT_RECT 10, 96, 300, 8

#define QOR_ABOUT_CAPTION "About _qor-config"
#define QOR_ABOUT_SIZE 170, 62
#define QOR_ABOUT_ICON_RECT 14, 14, 21, 20
#define QOR_ABOUT_TEXT "_qor-config, Version 1.0"
#define QOR_ABOUT_TEXT_RECT 42, 14, 114, 8
#define QOR_ABOUT_OK_RECT 113, 41, 50, 14

#endif
