#include "monitor/model/MonitorIdentity.h"
