// The implementing value of PrinterService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"

namespace tarvo::server {

class Server;

struct printerService : tarvov1connect::UnimplementedPrinterServiceHandler {
  explicit printerService(Server* srv) : s(srv) {}
  TARVO_UNARY(FindPrinters)
  TARVO_UNARY(AddPrinter)
  TARVO_UNARY(RemovePrinter)
  // Print control and the event log (printerctl.cpp).
  TARVO_UNARY(ListPrinters)
  TARVO_UNARY(RenamePrinter)
  TARVO_UNARY(SetPlateClear)
  TARVO_UNARY(ClearErrors)
  TARVO_UNARY(ControlPrint)
  TARVO_UNARY(CheckControl)
  TARVO_UNARY(Jog)
  TARVO_UNARY(Home)
  TARVO_UNARY(SetBroken)
  TARVO_UNARY(ListPrinterEvents)
  TARVO_UNARY(GetCamera)  // pictures.cpp
  // Trays set by hand (trays.cpp).
  TARVO_UNARY(SetTray)
  // Build plates (plates.cpp).
  TARVO_UNARY(ListBuildPlates)
  TARVO_UNARY(CreateBuildPlate)
  TARVO_UNARY(UpdateBuildPlate)
  TARVO_UNARY(RemoveBuildPlate)
  TARVO_UNARY(SetBuildPlate)
  // Tag reads (tagreads.cpp).
  TARVO_UNARY(ReadTags)
  // Plate changer kinds and the printers' changers (changers.cpp).
  TARVO_UNARY(ListChangerKinds)
  TARVO_UNARY(UpdateChangerKind)
  TARVO_UNARY(ImportChangerKind)
  TARVO_UNARY(SetPlateChanger)
  TARVO_UNARY(LoadPlates)
  Server* s;
};

}  // namespace tarvo::server
