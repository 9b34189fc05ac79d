// A folder without its public header.
#pragma once
