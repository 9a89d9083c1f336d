// The factory's back end on Windows: the HTTP range downloader.
#include "engine/httprangedownloader.h"

Downloader* CreateHttpRangeDownloader() { return new HTTPRangeDownloader(); }
