/* String resource identifiers of the settings program Nxsp2650.
 * Plain preprocessor only: read by windres for the string tables and by the C++
 * sources. Every text lives in the <lang>.inc tables beside this file.
 */
#ifndef NX_STRING_IDS_H
#define NX_STRING_IDS_H

/* Default button of the main dialog. */
#define IDS_DEFAULT                 129

/* Messages of the main dialog. */
#define IDS_CONF_APPLY              32912   /* question on Close after a change */
#define IDS_CONF_NO_DEV             33089   /* no device took the request */
#define IDS_CONF_WAVE               33090   /* a device is in use by another program */
#define IDS_CONF_MIDI               33091   /* a power cycle is needed */

/* Main dialog buttons. */
#define IDS_CLOSE                   32937
#define IDS_REVERT                  32938
#define IDS_APPLY                   33116
#define IDS_README                  33117
#define IDS_OK                      33114   /* OK button of the no-device dialog */

/* Main dialog labels and frames. */
#define IDS_LBL_ASIO_BUF_SIZE       32943
#define IDS_GRP_BUF_SIZE            33101
#define IDS_ABB_MIN                 33102
#define IDS_ABB_MAX                 33103
#define IDS_GRP_ASIO                33108
#define IDS_STATIC_STEINBERG        33111
#define IDS_LBL_REAL_TIME           33124
#define IDS_LBL_STABILITY           33125
#define IDS_GRP_PERFORMANCE         33128
#define IDS_GRP_WIN_SOUND           33134
#define IDS_CHK_MATCH_RATE          33135

/* Clock field (control 1129); kept although the field is hidden in the template. */
#define IDS_CLOCK_INTERNAL          32954
#define IDS_CLOCK_EXTERNAL          32955   /* one %d: the frequency the unit runs at */
#define IDS_CLOCK_UNLOCK            32956

/* Buffer size text of control 1046. */
#define IDS_BUF_SIZE_FMT            32957   /* %d size in samples, %d frequency in Hz */
#define IDS_BUF_SIZE_NONE           33136   /* no device reports a frequency */

/* Window title, product texts and README. */
#define IDS_STR_TITLE               33088   /* __MODEL__ is replaced by the product name */
#define IDS_PROP_VER                33093   /* __MODEL__ and __VERSION__ are replaced */
#define IDS_PROP_COPYR              33094   /* used when the package key has no copyright */
#define IDS_README_NAME             33095   /* README path below the package folder */
#define IDS_STR_NO_DEV              33100   /* text of the no-device dialog */

/* Caption of every message box: a single space, the same in every language. It takes
 * the framework's application title number so the message box finds it by default. */
#define IDS_MSGBOX_CAPTION          57344

#endif /* NX_STRING_IDS_H */
