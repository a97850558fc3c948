#pragma once

// The routes of an end-to-end encrypted share: GET /e2ee/manifest (name, size and chunk size),
// GET /e2ee/tags (the stored authentication tags of HTTP-mode chunks) and POST /e2ee/init (the
// key exchange). On a share without E2EE each answers 404.

namespace pwk {

class DownloadHandler;

void addE2EERoutes(DownloadHandler& handler);

} // namespace pwk
