def compose():
    pass
