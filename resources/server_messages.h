// The server's message catalogue, compiled from resources/messages.txt.
#pragma once

#include "platform/zqlog.h"

// The module handle the server passes to ZqLogOpen, for the server and protocol handles.
const zqlog::Catalogue* ServerCatalogue();

// The category and level the catalogue gives a message id; false for an unknown id.
bool ServerCatalogueClass(int id, int* category, int* level);
