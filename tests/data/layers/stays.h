// A util header that includes only its own and lower layers.
#include "platform/qvObject.h"
#include "util/qvUtils.h"
#include "platform/qvExport.h"

namespace QV_API qv {
int f();
}
#include <string>
