// Temporary stand-ins for services of the host runtime that are not built
// yet. Each is replaced by its real implementation; nothing else belongs here.

namespace vmod {}  // none left today
