// The precompiled headers' own unit: the donor targets of cmake/pch.cmake need a source.
