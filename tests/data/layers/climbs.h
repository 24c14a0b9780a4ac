// A util header that reaches up into the mail layer: the layer check must refuse it.
#include "platform/qvObject.h"
#include "mail/qvSmtp.h"
