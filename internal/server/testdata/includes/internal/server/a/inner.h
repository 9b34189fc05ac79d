// A header private to feature a.
#pragma once
