// The manifest of a product other than the stub's own, which the stamping
// tool's tests stamp and break line by line (the numbers are its lines).
#pragma once

constexpr char kFjordManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                  // 1
    "<DownloadManager>\n"                                                                            // 2
    "  <ProductRelease>\n"                                                                           // 3
    "    <ReleaseType>Online</ReleaseType>\n"                                                        // 4
    "    <PartnerId>100</PartnerId>\n"                                                               // 5
    "    <PingModuleEntries>http://stats.example.com/ping?p=Fjord&s=Setup</PingModuleEntries>\n"     // 6
    "  </ProductRelease>\n"                                                                          // 7
    "  <ProductData>\n"                                                                              // 8
    "    <Name>Fjord Writer</Name>\n"                                                                // 9
    "    <Id>7</Id>\n"                                                                               // 10
    "    <MajorRevision>2.0</MajorRevision>\n"                                                       // 11
    "    <Revision>2.0.1.5</Revision>\n"                                                             // 12
    "  </ProductData>\n"                                                                             // 13
    "  <FileList type=\"installer\">\n"                                                              // 14
    "    <File type=\"exe\">\n"                                                                      // 15
    "      <URI>http://downloads.example.com/fjord/FjordSetup.exe</URI>\n"                           // 16
    "      <Commandline><Option>/S</Option></Commandline>\n"                                         // 17
    "    </File>\n"                                                                                  // 18
    "  </FileList>\n"                                                                                // 19
    "  <MinMajorOSVersion>5</MinMajorOSVersion>\n"                                                   // 20
    "</DownloadManager>\n";                                                                          // 21
