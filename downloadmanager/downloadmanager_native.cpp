// The native build has no download manager: the pure parts are tested
// against managers of their own.
#include "downloadmanager/downloadmanagerapi.h"

IDownloadManagerAPI* GetDownloadManagerAPI() { return nullptr; }
