// The native build has no HTTP engine: the factory's table starts empty.
class Downloader;

Downloader* CreateHttpRangeDownloader() { return nullptr; }
