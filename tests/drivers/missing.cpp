// A library that carries its build's mark and exports all entry points but SvrGetDevInfo: varnhost
// must refuse it.
#include "framework/flavourmark.h"

VARN_FLAVOUR_MARK()

extern "C" {
int SvrGetProperty() { return 1; }
int SvrEnumPropertyValue() { return 1; }
int SvrSetProperty() { return 1; }
int SvrDoHelp() { return 1; }
int SvrGetChannel() { return 1; }
int SvrEditProperty() { return 1; }
int SvrEditCustomProperty() { return 1; }
int SvrInitDevSet() { return 1; }
int SvrInitDevRun() { return 1; }
int SvrExitDevRun() { return 1; }
int SvrCollectDevData() { return 1; }
int SvrDevIOCtrl() { return 1; }
}
