// A service's implementing value.
#pragma once
