// placeholder until the library's first module lands
