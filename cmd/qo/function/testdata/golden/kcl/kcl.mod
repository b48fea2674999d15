[package]
name = "fn1"
version = "0.0.1"

[dependencies]
models = { path = "./model" }
