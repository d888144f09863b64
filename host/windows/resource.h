// Resource identifiers of Vostrinel.exe.
#pragma once

#define IDI_APP_ICON 101
