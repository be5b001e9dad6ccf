// SNMP layer: the types that the trap plug-ins' entry points carry. Each piece of this
// component lives in snmp_*.h beside this file and is included here.
#pragma once

#include "fm_trapfaultapi/platform/snmp_pdu.h"
#include "fm_trapfaultapi/platform/snmp_target.h"
#include "fm_trapfaultapi/platform/snmp_app_msg.h"
