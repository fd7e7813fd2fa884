// placeholder: the tool's core library needs one source
